#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/runstate/state.h"

// What this run did, kept as it goes and written once as the last-run state (runstate) when the
// process ends, whichever way it ends; the run that launches a reboot writes it before the launch.
// Process-wide and safe to call from any thread. Until Begin has been called every call is a no-op,
// so --help, --version and a bad command line write nothing.
namespace laststate {

// Where the state goes; the textfile and fact folders are empty when not configured.
struct Places {
  std::string stateDir;
  std::string textfileDir;
  std::string factsDir;
};

// The places the environment names: runstate::Directory(), TAVRIN_TEXTFILE_DIR, TAVRIN_FACTS_DIR.
Places FromEnvironment();

// Starts the record in step "preconditions": reads the previous state (for the first run, the
// last success, the kernels of this boot and the last launched reboot) and makes
// platform::ExitProcess write the state. A run that ends in that step ends "preconditions-failed",
// its cause the latest error record, and a state that cannot be written then costs no record (a
// user other than root may not write it). Nothing is recorded when the state folder is empty.
void Begin(const Places& places);

// The preconditions passed. A launched reboot whose boot the node still runs did not happen: a
// warning record says so, and the state marks it.
void PreconditionsPassed();

void Step(std::string_view step);
// The run's outcome; the first one set stands. Without one, the end gives "stopped" after a stop
// request, else the failure of the step the run was in ("upgrade-failed" in "upgrade", ...), else
// "failed".
void Outcome(std::string_view outcome);
// The upgrade command's exit status; nullopt when it ended another way. Status 0 makes this run
// a successful update.
void UpgradeExitStatus(std::optional<int> status);
void PendingUpdates(std::int64_t count);
// What the upgrade changed (all of them; the state keeps the first few).
void ChangedPackages(const std::vector<runstate::ChangedPackage>& changes);
// The package lists could not be refreshed, as `failure` says; the run is then no successful
// update.
void RefreshFailed(std::string_view failure);
// What made the run fail, in the words of the tool or file that says it; the first one set stands.
void Cause(std::string_view cause);
// What the distribution itself says about a reboot, and why.
void DistributionReboot(bool required, const std::vector<std::string>& reasons);
// Output of `command` did not reach the log server whole, for `trouble`; the first one stands.
void LogStreamTrouble(std::string_view command, std::string_view trouble);
// The running and the newest installed kernel. A reboot that is required keeps the time the first
// run found it so, as long as every run since found it required on the same running kernel.
void Kernels(const std::string& running, const std::string& newest);
void AgentDisabled();
void AgentReenabled(bool enabled);
// A re-enable of the agent failed or was cut short: the agent may be left disabled, unless this
// run has already enabled it.
void AgentMayBeLeftDisabled();

// Writes the state now with outcome "updated-rebooting", reboot launched (remembered as the last
// reboot, for the runs after it), and the present time as its end; the end of the process then
// writes nothing more.
void RebootLaunching();

// The launched reboot failed: the outcome becomes "reboot-check-failed", the previous last reboot
// is kept, and the end of the process writes the state again.
void RebootFailed();

// Writes the state with `exitStatus` unless it has been written; the exit hook. A state that cannot
// be written costs a warning record. With `atEnd`, the end-of-run call follows (see AtEnd).
void Finish(int exitStatus, bool atEnd = true);

// What the run knows so far: its outcome (empty before there is one), its kernels, and where the
// state goes (empty when nothing is recorded).
struct Progress {
  std::string outcome;
  std::optional<std::string> runningKernel;
  std::optional<std::string> newestKernel;
  std::string stateFile;
  // The latest launched reboot came back on the kernel it was to replace.
  bool rebootNotTaken = false;
  std::optional<runstate::LaunchedReboot> lastReboot;
};
Progress Current();

// Calls `atEnd` once, with the run's final progress, after the state has been written for the end
// of the run: by Finish, or by RebootLaunching before the reboot is launched.
using EndCall = void (*)(const Progress& final);
void AtEnd(EndCall atEnd);

// A hook failed or was not run, as `failure` says; the first one stands.
void HookFailed(std::string_view failure);

}  // namespace laststate
