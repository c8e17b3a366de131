#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// The record of the last update run on this node: what the run writes at its end and what the
// status command, the node exporter's textfile collector and Puppet's external facts read.
namespace runstate {

// The document's `format`; raised only when a reader of the old format would misread the new one.
inline constexpr int kFormat = 1;

inline constexpr char kDefaultDirectory[] = "/var/lib/tavrin-system-update";
inline constexpr char kFileName[] = "last-run.json";
inline constexpr char kTextfileName[] = "tavrin_system_update.prom";
inline constexpr char kFactFileName[] = "tavrin_system_update.json";
inline constexpr char kFactName[] = "tavrin_system_update";
// In the state folder: the textfiles and facts the runs wrote, one path a line, for the package's
// purge to delete.
inline constexpr char kOutputsFileName[] = "outputs";
// Present, it keeps the timer's runs from starting (the unit's ConditionPathExists=!).
inline constexpr char kFreezeFile[] = "/etc/tavrin-system-update/freeze";
// A state file is a few hundred bytes; anything much larger is not ours.
inline constexpr size_t kMaxFileBytes = 64 * 1024;

// How a run ended. Keep the order: the textfile lists the outcomes in it.
inline constexpr std::string_view kOutcomes[] = {"updated",
                                                 "updated-rebooting",
                                                 "window-closed",
                                                 "window-unreadable",
                                                 "agent-disabled",
                                                 "agent-enable-failed",
                                                 "preparation-failed",
                                                 "noop-failed",
                                                 "agent-disable-failed",
                                                 "upgrade-failed",
                                                 "window-close-failed",
                                                 "reboot-check-failed",
                                                 "stopped",
                                                 "failed",
                                                 "preconditions-failed",
                                                 "hook-failed",
                                                 "reboot-vetoed",
                                                 "reboot-not-taken"};

// True for the outcomes of a run that did what it should: updated, or nothing to do yet.
bool IsSuccessfulOutcome(std::string_view outcome);

struct LastRun;
// True when the run did what it should, from package lists that could be refreshed, and no reboot
// it counted on failed to happen.
bool IsHealthy(const LastRun& run);

using TimePoint = std::chrono::sys_seconds;

// A reboot that a run launched: when, on which boot, and the kernels it was to change.
struct LaunchedReboot {
  TimePoint at{};
  std::string bootId;
  std::string runningKernel;
  std::string newestKernel;
  bool operator==(const LaunchedReboot&) const = default;
};

// True when `reboot`, launched on another boot than `bootId`, was to change `running` into
// `newest` and the node runs `running` again with `newest` still the newest image.
bool RebootNotTaken(const std::optional<LaunchedReboot>& reboot, const std::string& bootId,
                    const std::string& running, const std::string& newest);

// A package that the run's upgrade changed: its version before and after (none: it was installed,
// or removed).
struct ChangedPackage {
  std::string name;
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool operator==(const ChangedPackage&) const = default;
};
// The changed packages the state keeps; the count says how many there were.
inline constexpr size_t kChangedPackagesKept = 200;

struct LastRun {
  int format = kFormat;
  std::string version;
  std::string bootId;
  TimePoint started{};
  TimePoint ended{};
  std::string outcome;
  std::string step;
  int exitStatus = 0;
  std::optional<int> upgradeExitStatus;
  std::optional<std::int64_t> pendingUpdates;
  // What the upgrade changed, from the package database before and after it: how many packages,
  // and the first kChangedPackagesKept of them in name order; unknown when it was not read.
  std::optional<std::int64_t> changedPackagesCount;
  std::vector<ChangedPackage> changedPackages;
  std::optional<std::string> runningKernel;
  std::optional<std::string> newestKernel;
  std::optional<bool> rebootRequired;
  // What the distribution itself says (Debian's /run/reboot-required, needs-restarting -r, zypper
  // needs-rebooting): a reboot required, and the packages or lines that say why; unknown when not
  // asked on this boot.
  std::optional<bool> distributionRebootRequired;
  std::vector<std::string> distributionRebootReasons;
  // The start of the first run that found the reboot required, carried while every run since
  // found it so on the same running kernel.
  std::optional<TimePoint> rebootRequiredSince;
  bool rebootLaunched = false;
  // The latest reboot a run launched, carried from run to run until another one is launched.
  std::optional<LaunchedReboot> lastReboot;
  // The node still runs the boot on which lastReboot was launched: that reboot did not happen.
  bool rebootMissed = false;
  // The node came back from lastReboot on the kernel it ran then, with the same newest image: the
  // reboot did not take (the boot loader starts another kernel), and is not repeated.
  bool rebootNotTaken = false;
  bool agentDisabled = false;
  std::optional<bool> agentReenabled;
  std::optional<TimePoint> firstRun;
  std::optional<TimePoint> lastSuccess;
  // What made the run fail where a text says more than the outcome: the failed precondition's
  // record.
  std::optional<std::string> cause;
  // The package lists could not be refreshed before the upgrade: the refresh's status and the
  // lines of its output that say so.
  std::optional<std::string> refreshFailure;
  // Output of a streamed command did not reach the log server whole: the command and the first
  // trouble.
  std::optional<std::string> logStreamFailure;
  // An operator's hook failed or was not run: its point, its path and why (the first of the run).
  std::optional<std::string> hookFailure;
  // The runs in a row, this one included, that could not read the service window, and the start of
  // the first of them; 0 and nothing after any other outcome.
  int windowUnreadableRuns = 0;
  std::optional<TimePoint> windowUnreadableSince;
};

// "2026-12-16T23:27:10Z"; Parse takes only that form.
std::string FormatTime(TimePoint t);
std::optional<TimePoint> ParseTime(std::string_view text);

// The JSON document, one object with a final newline. Never fails: a byte of a text that is not
// part of valid UTF-8 is written as U+FFFD.
std::string Encode(const LastRun& run);
// The document in `text`; members it does not know are skipped. An error for a text that is not a
// state document, or one of a later format.
std::expected<LastRun, platform::Error> Decode(std::string_view text);

// The node exporter's textfile for `run`.
std::string Textfile(const LastRun& run);
// Puppet's external fact: {"tavrin_system_update": <the document>}.
std::string Fact(const LastRun& run);

// The folder of the state: systemd's STATE_DIRECTORY (its first entry) when set, else the default.
std::string Directory();
std::string FilePath();

// Reads and decodes the state file at `path`.
std::expected<LastRun, platform::Error> Load(const std::string& path);

// Adds `path` to the list of written files in `stateDir` unless it is there (or holds a line
// break, which the list cannot keep).
platform::Status RememberOutput(const std::string& stateDir, const std::string& path);

// Whether root may write into the folder `dir` (absolute): following its path as the kernel
// does, every directory passed through must be owned by root or the caller and writable by no one
// else, and every symbolic link on the way must be owned by root or the caller, so that no other
// user can redirect the write. Parts of the path that do not exist yet pass.
platform::Status CheckFolderPath(const std::string& dir);

// Replaces `dir`/`name` with `text` so that a reader sees the old file or the whole new one, never
// part of it, also after a crash or a power cut: a new file in the same folder, written, synced,
// renamed over the old one, and the folder synced. The file gets mode 0644. The folder is made
// (0755) when it is missing; its parent must exist.
platform::Status WriteAtomically(const std::string& dir, const std::string& name,
                                 std::string_view text);

}  // namespace runstate
