#include "cmd/tavrin-system-update/laststate.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "cmd/tavrin-system-update/stop.h"
#include "config/build_info.h"
#include "config/config.h"
#include "helper/logger/logger.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "platform/utf8.h"

namespace laststate {
namespace {

constexpr char kBootIdFile[] = "/proc/sys/kernel/random/boot_id";
constexpr char kPreconditions[] = "preconditions";
// A cause is a few lines; the state stays small.
constexpr size_t kCauseBytes = 4096;

struct Record {
  std::mutex mu;
  bool begun = false;
  bool written = false;
  Places places;
  runstate::LastRun run;
  std::optional<std::string> outcome;
  // The previous state's launched reboot, for a launch that fails.
  std::optional<runstate::LaunchedReboot> previousReboot;
  // The unreadable windows in a row before this run.
  int unreadableBefore = 0;
  std::optional<runstate::TimePoint> unreadableSince;
  // Since when the previous state found a reboot required, and the kernel it found running.
  std::optional<runstate::TimePoint> rebootRequiredBefore;
  std::optional<std::string> runningBefore;
  EndCall atEnd = nullptr;
};

Record& The() {
  static auto* record = new Record();  // used by the exit hook; never destroyed
  return *record;
}

// Cuts the time to whole seconds.
runstate::TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string BootId() {
  auto text = platform::ReadFile(kBootIdFile, 128);
  if (!text) return "";
  std::string id = platform::ToValidUTF8(*text);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The outcome of a run that ended inside `step` without naming one (a command that could not be
// started ends the process from within the step).
std::string_view FailureOf(std::string_view step) {
  static constexpr std::pair<std::string_view, std::string_view> kFailures[] = {
      {kPreconditions, "preconditions-failed"},  {"window", "window-unreadable"},
      {"preparation", "preparation-failed"},     {"noop", "noop-failed"},
      {"agent-disable", "agent-disable-failed"}, {"pre-update", "hook-failed"},
      {"upgrade", "upgrade-failed"},
      {"window-close", "window-close-failed"},   {"kernel-check", "reboot-check-failed"},
      {"reboot", "reboot-check-failed"}};
  for (const auto& [s, outcome] : kFailures) {
    if (s == step) return outcome;
  }
  return "failed";
}

// The document for an end with `exitStatus`, from the record (its lock held).
runstate::LastRun Complete(Record& r, int exitStatus) {
  runstate::LastRun run = r.run;
  run.ended = Now();
  run.exitStatus = exitStatus;
  if (r.outcome) {
    run.outcome = *r.outcome;
  } else {
    run.outcome = cmd::StopSeen() ? "stopped" : std::string(FailureOf(run.step));
  }
  if (run.outcome == "preconditions-failed" && !run.cause) run.cause = logger::LastError();
  // An upgrade from lists that could not be refreshed may have missed every new update.
  if (run.upgradeExitStatus == 0 && !run.refreshFailure) run.lastSuccess = run.ended;
  if (run.outcome == "window-unreadable") {
    run.windowUnreadableRuns = r.unreadableBefore + 1;
    run.windowUnreadableSince = r.unreadableSince.value_or(run.started);
  }
  return run;
}

// Writes `dir`/`name`; with `listIn`, only into a folder that no other user can redirect, and the
// file is listed in that state folder for the purge. A failure costs a warning record unless
// `quiet`.
void WriteOne(const std::string& dir, const std::string& name, const std::string& text,
              const std::string& listIn, bool quiet) {
  platform::Status err;
  if (!listIn.empty()) err = runstate::CheckFolderPath(dir);
  if (!err) err = runstate::WriteAtomically(dir, name, text);
  if (!err && !listIn.empty()) err = runstate::RememberOutput(listIn, dir + "/" + name);
  if (err && !quiet) {
    logger::Warn("unable to write the last-run state",
                 {{"path", dir + "/" + name}, {"error", *err}});
  }
}

// Writes the state and, when configured, the textfile and the fact (its lock held).
void Write(Record& r, const runstate::LastRun& run) {
  r.written = true;
  // A run that failed its preconditions adds nothing to its output.
  const bool quiet = run.step == kPreconditions;
  const std::string& state = r.places.stateDir;
  WriteOne(state, runstate::kFileName, runstate::Encode(run), "", quiet);
  if (!r.places.textfileDir.empty()) {
    WriteOne(r.places.textfileDir, runstate::kTextfileName, runstate::Textfile(run), state, quiet);
  }
  if (!r.places.factsDir.empty()) {
    WriteOne(r.places.factsDir, runstate::kFactFileName, runstate::Fact(run), state, quiet);
  }
}

// Nothing on the way out may end the process otherwise than with `status`.
void Hook(int status) {
  try {
    Finish(status);
  } catch (...) {
    try {
      logger::Warn("unable to write the last-run state", {{"error", "unexpected failure"}});
    } catch (...) {
    }
  }
}

// True when `reboot` was launched on the boot `bootId`, which the node still runs: it did not
// happen.
bool MissedOn(const std::optional<runstate::LaunchedReboot>& reboot, const std::string& bootId) {
  return reboot && !bootId.empty() && reboot->bootId == bootId;
}

// A text from a tool or a file, as the state keeps it: bounded and valid UTF-8.
std::string Bounded(std::string_view text) {
  return platform::ToValidUTF8(text.substr(0, kCauseBytes));
}

Progress ProgressOf(const Record& r, const runstate::LastRun& run, std::string outcome) {
  return Progress{std::move(outcome), run.runningKernel, run.newestKernel,
                  r.places.stateDir.empty() ? ""
                                            : r.places.stateDir + "/" + runstate::kFileName,
                  run.rebootNotTaken, run.lastReboot};
}

// Makes the end-of-run call, once, with the record's lock released for it: it may take long.
void CallAtEnd(Record& r, const runstate::LastRun& run, std::unique_lock<std::mutex>& lock) {
  EndCall atEnd = std::exchange(r.atEnd, nullptr);
  if (atEnd == nullptr) return;
  Progress final = ProgressOf(r, run, run.outcome);
  lock.unlock();
  atEnd(final);
}

// Changes the record under its lock.
template <typename Change>
void Update(Change change) {
  // Changes made before Begin do reach the record, but Begin resets them, and without Begin
  // nothing is written.
  Record& r = The();
  std::lock_guard<std::mutex> lock(r.mu);
  change(r);
}

}  // namespace

Places FromEnvironment() {
  return Places{runstate::Directory(), config::TextfileDir(), config::FactsDir()};
}

void Begin(const Places& places) {
  Record& r = The();
  if (places.stateDir.empty()) return;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.begun = true;
    r.written = false;
    r.places = places;
    r.outcome.reset();
    r.previousReboot.reset();
    r.run = runstate::LastRun{};
    r.run.version = config::kVersion;
    r.run.bootId = BootId();
    r.run.started = Now();
    r.run.firstRun = r.run.started;
    // What the previous state knew and this run carries on; an unreadable one is started afresh.
    r.unreadableBefore = 0;
    r.unreadableSince.reset();
    r.rebootRequiredBefore.reset();
    r.runningBefore.reset();
    if (auto previous = runstate::Load(places.stateDir + "/" + runstate::kFileName)) {
      // A time ahead of this run's start was taken while the clock was wrong (a restored snapshot,
      // a bad clock before time sync): carried on, it would keep the node's age at nothing.
      auto past = [&](const std::optional<runstate::TimePoint>& t) {
        return t && *t <= r.run.started ? t : std::nullopt;
      };
      if (past(previous->firstRun)) r.run.firstRun = previous->firstRun;
      r.run.lastSuccess = past(previous->lastSuccess);
      if (previous->outcome == "window-unreadable" && past(previous->windowUnreadableSince)) {
        r.unreadableBefore = std::max(previous->windowUnreadableRuns, 1);
        r.unreadableSince = previous->windowUnreadableSince;
      }
      if (!r.run.bootId.empty() && previous->bootId == r.run.bootId) {
        r.run.runningKernel = previous->runningKernel;
        r.run.newestKernel = previous->newestKernel;
        r.run.rebootRequired = previous->rebootRequired;
        r.run.rebootNotTaken = previous->rebootNotTaken;
        r.run.distributionRebootRequired = previous->distributionRebootRequired;
        r.run.distributionRebootReasons = previous->distributionRebootReasons;
      }
      if (previous->rebootRequired != std::optional<bool>(false)) {
        r.run.rebootRequiredSince = r.rebootRequiredBefore = past(previous->rebootRequiredSince);
      }
      r.runningBefore = previous->runningKernel;
      r.run.lastReboot = r.previousReboot = previous->lastReboot;
      // A launched reboot ends the boot it was launched on.
      r.run.rebootMissed = MissedOn(r.run.lastReboot, r.run.bootId);
    }
    r.run.step = kPreconditions;
  }
  platform::SetExitHook(Hook);
}

void PreconditionsPassed() {
  std::optional<runstate::LaunchedReboot> missed;
  Update([&](Record& r) {
    if (r.run.rebootMissed) missed = r.run.lastReboot;
  });
  if (missed) {
    logger::Warn("the reboot launched by an earlier run did not happen",
                 {{"launched", runstate::FormatTime(missed->at)},
                  {"running_kernel", missed->runningKernel},
                  {"newest_kernel", missed->newestKernel}});
  }
}

void Step(std::string_view step) {
  Update([&](Record& r) { r.run.step = step; });
}

void Outcome(std::string_view outcome) {
  Update([&](Record& r) {
    if (!r.outcome) r.outcome = std::string(outcome);
  });
}

void UpgradeExitStatus(std::optional<int> status) {
  Update([&](Record& r) { r.run.upgradeExitStatus = status; });
}

void RefreshFailed(std::string_view failure) {
  Update([&](Record& r) { r.run.refreshFailure = Bounded(failure); });
}

void Cause(std::string_view cause) {
  Update([&](Record& r) {
    if (!r.run.cause) r.run.cause = Bounded(cause);
  });
}

void DistributionReboot(bool required, const std::vector<std::string>& reasons) {
  Update([&](Record& r) {
    r.run.distributionRebootRequired = required;
    r.run.distributionRebootReasons.clear();
    for (const std::string& reason : reasons) {
      r.run.distributionRebootReasons.push_back(Bounded(reason));
    }
  });
}

void LogStreamTrouble(std::string_view command, std::string_view trouble) {
  Update([&](Record& r) {
    if (!r.run.logStreamFailure) {
      r.run.logStreamFailure = Bounded(std::string(command) + ": " + std::string(trouble));
    }
  });
}

void ChangedPackages(const std::vector<runstate::ChangedPackage>& changes) {
  Update([&](Record& r) {
    r.run.changedPackagesCount = static_cast<std::int64_t>(changes.size());
    r.run.changedPackages.assign(
        changes.begin(),
        changes.begin() + std::min(changes.size(), runstate::kChangedPackagesKept));
  });
}

void PendingUpdates(std::int64_t count) {
  Update([&](Record& r) { r.run.pendingUpdates = count; });
}

void Kernels(const std::string& running, const std::string& newest) {
  Update([&](Record& r) {
    r.run.runningKernel = running;
    r.run.newestKernel = newest;
    r.run.rebootRequired = running != newest;
    r.run.rebootNotTaken =
        runstate::RebootNotTaken(r.run.lastReboot, r.run.bootId, running, newest);
    // A node that came back on another kernel starts afresh.
    const bool sameKernel = !r.runningBefore || *r.runningBefore == running;
    if (!*r.run.rebootRequired) {
      r.run.rebootRequiredSince.reset();
    } else {
      r.run.rebootRequiredSince =
          r.rebootRequiredBefore && sameKernel ? *r.rebootRequiredBefore : r.run.started;
    }
  });
}

void AgentDisabled() {
  Update([](Record& r) {
    r.run.agentDisabled = true;
    // What an earlier re-enable of this run (an earlier run's leftover lock) did no longer holds.
    r.run.agentReenabled.reset();
  });
}

void AgentReenabled(bool enabled) {
  Update([&](Record& r) { r.run.agentReenabled = enabled; });
}

void AgentMayBeLeftDisabled() {
  Update([](Record& r) {
    if (!r.run.agentReenabled) r.run.agentReenabled = false;
  });
}

void RebootLaunching() {
  Record& r = The();
  std::unique_lock<std::mutex> lock(r.mu);
  if (!r.begun) return;
  r.outcome = "updated-rebooting";
  r.run.step = "reboot";
  r.run.rebootLaunched = true;
  r.run.rebootMissed = false;
  r.run.rebootNotTaken = false;
  r.run.lastReboot = runstate::LaunchedReboot{Now(), r.run.bootId, r.run.runningKernel.value_or(""),
                                              r.run.newestKernel.value_or("")};
  runstate::LastRun run = Complete(r, 0);
  Write(r, run);
  CallAtEnd(r, run, lock);
}

void RebootFailed() {
  Record& r = The();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.begun) return;
  r.written = false;
  r.outcome = "reboot-check-failed";
  r.run.rebootLaunched = false;
  r.run.lastReboot = r.previousReboot;
  r.run.rebootMissed = MissedOn(r.previousReboot, r.run.bootId);
}

void Finish(int exitStatus, bool atEnd) {
  Record& r = The();
  std::unique_lock<std::mutex> lock(r.mu);
  if (!r.begun || r.written) return;
  runstate::LastRun run = Complete(r, exitStatus);
  Write(r, run);
  if (atEnd) CallAtEnd(r, run, lock);
}

Progress Current() {
  Record& r = The();
  std::lock_guard<std::mutex> lock(r.mu);
  return ProgressOf(r, r.run, r.outcome.value_or(""));
}

void AtEnd(EndCall atEnd) {
  Update([&](Record& r) { r.atEnd = atEnd; });
}

void HookFailed(std::string_view failure) {
  Update([&](Record& r) {
    if (!r.run.hookFailure) r.run.hookFailure = Bounded(failure);
  });
}

}  // namespace laststate
