#include "cmd/tavrin-system-update/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include "cmd/tavrin-system-update/installed.h"
#include "cmd/tavrin-system-update/laststate.h"
#include "cmd/tavrin-system-update/reboot_signal.h"
#include "cmd/tavrin-system-update/stop.h"
#include "config/config.h"
#include "constant/constant.h"
#include "helper/logger/logger.h"
#include "platform/json/decode.h"
#include "platform/process.h"

namespace cmd {
namespace {

// Runs cleanup when the scope it guards is left after it has been armed.
class ArmedCleanup {
 public:
  ArmedCleanup() = default;
  ArmedCleanup(const ArmedCleanup&) = delete;
  ArmedCleanup& operator=(const ArmedCleanup&) = delete;
  ~ArmedCleanup() {
    if (agent_ != nullptr) cleanup(*agent_);
  }
  void Arm(puppet::Agent& agent) { agent_ = &agent; }

 private:
  puppet::Agent* agent_ = nullptr;
};

// The one way out after a stop request: the stop record, the clean-up, exit status 1.
[[noreturn]] void Stop(puppet::Agent& agent) {
  cleanup(agent);  // writes the stop record first and ends the process
  platform::ExitProcess(1);
}

// Where the hooks of this run are and how long each may take; set once the window is open.
struct Hooks {
  std::string directory;
  std::chrono::seconds timeout{kDefaultHookTimeout};
};
Hooks& TheHooks() {
  static auto* hooks = new Hooks();  // used at the very end of the process; never destroyed
  return *hooks;
}

HookContext ContextOf(const laststate::Progress& progress) {
  return HookContext{progress.outcome, progress.stateFile, progress.runningKernel,
                     progress.newestKernel};
}

// Runs the hooks of `point` with what the run knows now; a failure is recorded in the state.
std::optional<HookFailure> RunHooksNow(std::string_view point, bool stopAtFailure) {
  if (TheHooks().directory.empty()) return std::nullopt;
  auto failure = RunHooks(TheHooks().directory, point, ContextOf(laststate::Current()),
                          TheHooks().timeout, stopAtFailure);
  if (failure) {
    laststate::HookFailed(std::string(point) + ": " + failure->hook + ": " + failure->error);
  }
  return failure;
}

// The end of a run that found its window open, after its state was written: its result changes
// nothing.
void PostRunHooks(const laststate::Progress& final) {
  RunHooks(TheHooks().directory, kPostRunHooks, ContextOf(final), TheHooks().timeout, false);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The text of a small file; nothing when it cannot be read or is larger than `limit` bytes.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not hold the run
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      if (n == 0) return text;
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> DisableMessage(std::string_view lockText) {
  std::string message;
  json::Object fields{{json::Field::String("disabled_message", &message)}};
  if (json::Decode(lockText, fields, json::Trailing::kReject)) return std::nullopt;
  return message;
}

bool IsOwnDisableLock(std::string_view lockText) {
  return DisableMessage(lockText) == std::optional<std::string>(kAgentDisableMessage);
}

platform::Status ReenableAgent(puppet::Agent& puppetService, const EnableRetry& retry) {
  // The result is recorded before the re-enable counts as finished: a signal that ends the
  // process in between finds either the result or a re-enable in progress.
  EnableInProgress inProgress;
  const auto deadline = std::chrono::steady_clock::now() + retry.timeLimit;
  for (int attempt = 1;; ++attempt) {
    auto err = puppetService.EnableAgentBy(deadline);
    if (!err) {
      laststate::AgentReenabled(true);
      return std::nullopt;
    }
    logger::Warn("failed to enable puppet agent", {{"error", *err}, {"attempt", attempt}});
    if (attempt >= retry.attempts || std::chrono::steady_clock::now() + retry.pause >= deadline) {
      // An earlier re-enable of this run that worked still holds: nothing disabled the agent since.
      laststate::AgentMayBeLeftDisabled();
      return err;
    }
    std::this_thread::sleep_for(retry.pause);
  }
}

// The end of a run stopped during the node preparation, after the step named by `msg` finished.
[[noreturn]] void PreparationStopped(std::string_view msg) {
  laststate::Outcome("stopped");
  logger::Error(msg, {{"err", std::string("received termination signal ") + StopSignalName()}});
  platform::ExitProcess(1);
}

bool PreRebootHooksAllow() {
  // After a stop request no hook starts; the clean-up that follows ends the run.
  if (StopRequested() || !RunHooksNow(kPreRebootHooks, /*stopAtFailure=*/true)) return true;
  laststate::Outcome("reboot-vetoed");
  return false;
}

void cleanup(puppet::Agent& puppetService) {
  CleanupScope scope;
  AnnounceStop();
  auto err = ReenableAgent(puppetService, EnableRetry{});
  if (err) logger::Error("unable to remove agent disable file and enable puppet agent");
  logger::Info("ending tavrin-system-update script");
  if (StopRequested()) platform::ExitProcess(1);
}

platform::Status HandlePuppetRun(puppet::Agent& puppetService) {
  int exitCode = puppetService.RunAgent(false, kNoopMode);
  if (constant::IsPuppetSuccessExitCode(exitCode)) {
    logger::Info("everything is fine with puppet agent run, let's continue.");
    return std::nullopt;
  }
  logger::Error("puppet failed, aborting.", {{"exit_code", exitCode}});
  return platform::Error("puppet failed with exit code: " + std::to_string(exitCode));
}

void RunUpdate(const RunDependencies& deps) {
  // Before any other thread exists: every later thread inherits the blocked termination signals.
  StopSignals signals;
  const bool reboot = config::DoReboot();
  // From here on every way out leaves the last-run state; one that fails a precondition records
  // "preconditions-failed" with the failure's record, where the state can be written.
  laststate::Begin(deps.statePlaces);

  deps.host.LoadOSReleaseEnv();

  if (::setenv("PATH", kRunPath, 1) != 0) {
    logger::Error("failed to set the PATH env, exiting");
    platform::ExitProcess(1);
  }

  deps.host.RequireRootUser();
  deps.host.RequirePuppetEnv();
  deps.host.RequireOSNameEnv();

  auto cmds = deps.host.IsSupportedOS();
  if (!cmds) {
    logger::Error("OS not supported", {{"err", cmds.error()}});
    platform::ExitProcess(1);
  }

  logger::Info("starting tavrin-system-update script");
  laststate::PreconditionsPassed();
  // The kernels, read without a command, so that a run that ends early still tells whether a
  // reboot is pending; the kernel check of an open window reads them again.
  const char* osId = std::getenv("ID");
  if (auto kernels = ReadKernels(deps.bootDirectory, osId != nullptr ? osId : "")) {
    laststate::Kernels(kernels->running, kernels->newest);
  }
  if (auto signal = ReadRebootRequiredFile(osId != nullptr ? osId : "")) {
    laststate::DistributionReboot(signal->required, signal->reasons);
  }
  laststate::Step("agent-lock");

  // A lock that holds this program's own message is a leftover of an earlier run that could not
  // re-enable the agent: the agent is enabled again and the run goes on. Any other lock stops it.
  bool leftover = false;
  if (FileExists(deps.agentDisabledLockFile)) {
    auto text = ReadSmallFile(deps.agentDisabledLockFile, kLockFileLimit);
    if (!text || !IsOwnDisableLock(*text)) {
      laststate::Outcome("agent-disabled");
      // Who disabled the agent and why, as the lock says it.
      if (auto message = text ? DisableMessage(*text) : std::nullopt) laststate::Cause(*message);
      logger::Warn("puppet has been disabled, exiting");
      return;
    }
    logger::Warn("puppet was left disabled by an earlier run of this script, re-enabling it");
    leftover = true;
  }

  RunObjects run = deps.management.NewRunObjects();
  puppet::Agent& puppetService = *run.puppetService;
  if (leftover) {
    auto err = ReenableAgent(puppetService, EnableRetry{});
    if (err) {
      laststate::Outcome("agent-enable-failed");
      logger::Error("unable to remove agent disable file and enable puppet agent");
      return;
    }
  }

  laststate::Step("window");

  auto serviceWindowNow = deps.management.GetServiceWindowStatus(*run.tavrinAPI);
  if (!serviceWindowNow) {
    laststate::Outcome("window-unreadable");
    logger::Error("unable to get service window status", {{"error", serviceWindowNow.error()}});
    return;
  }
  if (!serviceWindowNow->IsWindowOpen) {
    laststate::Outcome("window-closed");
    logger::Warn("exiting, service window is inactive");
    return;
  }
  logger::Info("service window is active, going ahead");
  // Hooks run inside an open window only; the post-run ones at the end of the run, however it ends.
  TheHooks() = Hooks{deps.hooksDirectory, HookTimeout()};
  laststate::AtEnd(&PostRunHooks);

  // The preparation's package commands are let finish when a stop comes; the run then ends with
  // the failed step's record.
  laststate::Step("preparation");
  DeferStop();
  if (auto err = deps.host.UpdateRepositoryList(*cmds)) {
    laststate::Outcome(StopRequested() ? "stopped" : "preparation-failed");
    logger::Error("unable to update repository", {{"err", *err}});
    platform::ExitProcess(1);
  }
  if (StopRequested()) PreparationStopped("unable to update repository");
  if (auto err = deps.host.CheckAndInstallCaCertificates(*cmds)) {
    laststate::Outcome(StopRequested() ? "stopped" : "preparation-failed");
    logger::Error("unable to check if ca certs are installed", {{"err", *err}});
    platform::ExitProcess(1);
  }
  if (EndDeferral()) PreparationStopped("unable to check if ca certs are installed");

  laststate::Step("agent-wait");
  puppetService.WaitForAgent(kAgentWaitSeconds);

  laststate::Step("noop");
  if (auto err = HandlePuppetRun(puppetService)) {
    laststate::Outcome("noop-failed");
    laststate::Cause(err->Text());
    logger::Error("unable to run puppet-agent", {{"error", *err}});
    return;
  }

  // A termination signal from here on, the disable included, leads to the clean-up: the disable
  // is let finish and the agent is then enabled again.
  ArmStop();
  laststate::Step("agent-disable");
  if (auto err = puppetService.DisableAgent(kAgentDisableMessage)) {
    laststate::Outcome(StopRequested() ? "stopped" : "agent-disable-failed");
    logger::Error("failed to disable agent", {{"error", *err}});
    if (StopRequested()) Stop(puppetService);
    return;
  }

  // From here on every way out re-enables the agent. After a stop request no further step starts.
  laststate::AgentDisabled();
  ArmedCleanup armed;
  armed.Arm(puppetService);

  // The change, step by step: each one names its step in the state (none: the step before goes
  // on) and says whether the run goes on. After a stop request no further step starts; every way
  // out re-enables the agent through the armed clean-up, which ends a stopped run with status 1.
  enum class Next { kGoOn, kEnd };
  struct ChangeStep {
    std::string_view name;
    std::function<Next()> run;
  };
  std::string distribution;
  const ChangeStep steps[] = {
      {"",
       [&] {
         const char* id = std::getenv("ID");
         if (id == nullptr) {
           laststate::Outcome("failed");
           logger::Error("env variable ID not set");
           return Next::kEnd;
         }
         distribution = id;
         return Next::kGoOn;
       }},
      // The operator's preparation of the change (a node taken out of its load balancer, a
      // service stopped): a failure stops the run as a failed upgrade does.
      {"pre-update",
       [&] {
         auto failure = RunHooksNow(kPreUpdateHooks, /*stopAtFailure=*/true);
         if (!failure) return Next::kGoOn;
         laststate::Outcome(StopRequested() ? "stopped" : "hook-failed");
         laststate::Cause(failure->hook + ": " + failure->error);
         return Next::kEnd;
       }},
      {"upgrade",
       [&] {
         // What the upgrade changed, from the package database before and after it; a failed
         // upgrade may have changed some. No query command starts after a stop request.
         auto before = ReadInstalledPackages(distribution, deps.dpkgDatabaseDir, true);
         if (StopRequested()) return Next::kEnd;  // during the query: the upgrade does not start
         auto err = deps.maintenance.UpdateSystem(distribution);
         if (before) {
           if (auto after =
                   ReadInstalledPackages(distribution, deps.dpkgDatabaseDir, !StopRequested())) {
             // Only for the record: a node short of memory goes on without it.
             try {
               std::vector<runstate::ChangedPackage> changes;
               for (const PackageChange& c : ChangedPackages(*before, *after)) {
                 changes.push_back({c.name, c.from, c.to});
               }
               laststate::ChangedPackages(changes);
             } catch (const std::bad_alloc&) {
             }
           }
         }
         if (!err) return Next::kGoOn;
         laststate::Outcome(StopRequested() ? "stopped" : "upgrade-failed");
         logger::Error("unable to update system", {{"error", *err}});
         return Next::kEnd;
       }},
      {"exporter",
       [&] {
         auto pending = deps.maintenance.GetNumberOfPackageUpdates();
         if (!pending) {
           logger::Error(
               "failed to get response from security exporter for number of package updates "
               "endpoint",
               {{"error", pending.error()}});
         } else if (*pending) {
           laststate::PendingUpdates(**pending);
         }
         return Next::kGoOn;
       }},
      {"window-close",
       [&] {
         if (auto err = deps.management.CloseServiceWindow(
                 *run.tavrinAPI, serviceWindowNow->WindowType, serviceWindowNow->Timezone)) {
           laststate::Outcome("window-close-failed");
           logger::Error("unable to close the service window", {{"error", *err}});
           return Next::kEnd;
         }
         logger::Info("service window is closed now for this respective node");
         return Next::kGoOn;
       }},
      {"post-update",
       [&] {
         RunHooksNow(kPostUpdateHooks, /*stopAtFailure=*/false);
         return Next::kGoOn;
       }},
      {"kernel-check",
       [&] {
         if (auto err = deps.maintenance.CheckKernelAndRebootIfNeeded(puppetService, reboot)) {
           laststate::Outcome("reboot-check-failed");
           logger::Error("unable to check kernel and reboot", {{"error", *err}});
         }
         return Next::kGoOn;
       }},
  };
  for (const ChangeStep& step : steps) {
    if (StopRequested()) Stop(puppetService);
    if (!step.name.empty()) laststate::Step(step.name);
    if (step.run() == Next::kEnd) return;
  }
  laststate::Outcome("updated");
}

}  // namespace cmd
