#include "cmd/tavrin-system-update/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "config/config.h"
#include "constant/constant.h"
#include "helper/logger/logger.h"
#include "platform/process.h"

namespace cmd {
namespace {

// The write end of the pipe through which the termination handler hands a signal to the watcher;
// -1 while no clean-up is armed.
std::atomic<int> signalPipe{-1};

void OnTerminationSignal(int sig) {
  int fd = signalPipe.load();
  if (fd >= 0) {
    int saved = errno;
    (void)!::write(fd, &sig, sizeof sig);
    errno = saved;
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "unknown";
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs cleanup exactly once when the scope it guards is left after it has been armed, or when
// SIGTERM, SIGINT or SIGHUP arrives while it is armed; a signal then ends the process with status 1
// after the clean-up. Whichever comes first runs the clean-up; the other does nothing.
class ArmedCleanup {
 public:
  ArmedCleanup() = default;
  ArmedCleanup(const ArmedCleanup&) = delete;
  ArmedCleanup& operator=(const ArmedCleanup&) = delete;

  ~ArmedCleanup() {
    if (agent_ == nullptr) return;
    if (!done_.exchange(true)) cleanup(*agent_);
    Disarm();
  }

  void Arm(puppet::Agent& agent) {
    agent_ = &agent;
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // the clean-up on return still runs
    signalPipe.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kTerminationSignals) ::sigaction(sig, &sa, nullptr);
    watcher_ = std::thread([this] { Watch(); });
  }

 private:
  void Watch() {
    int sig = 0;
    ssize_t n;
    while ((n = ::read(pipe_[0], &sig, sizeof sig)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof sig) || done_.exchange(true)) return;
    logger::Error("received termination signal, re-enabling puppet agent",
                  {{"signal", SignalName(sig)}});
    cleanup(*agent_);
    platform::ExitProcess(1);
  }

  void Disarm() {
    if (pipe_[0] < 0) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kTerminationSignals) ::sigaction(sig, &sa, nullptr);
    signalPipe.store(-1);
    ::close(pipe_[1]);  // ends the watcher's read
    watcher_.join();
    ::close(pipe_[0]);
  }

  puppet::Agent* agent_ = nullptr;
  std::atomic<bool> done_{false};
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void cleanup(puppet::Agent& puppetService) {
  if (puppetService.EnableAgent()) {
    logger::Error("unable to remove agent disable file and enable puppet agent");
  }
  logger::Info("ending tavrin-system-update script");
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
  const bool reboot = config::DoReboot();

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

  if (FileExists(deps.agentDisabledLockFile)) {
    logger::Warn("puppet has been disabled, exiting");
    return;
  }

  RunObjects run = deps.management.NewRunObjects();

  auto serviceWindowNow = deps.management.GetServiceWindowStatus(*run.tavrinAPI);
  if (!serviceWindowNow) {
    logger::Error("unable to get service window status", {{"error", serviceWindowNow.error()}});
    return;
  }
  if (!serviceWindowNow->IsWindowOpen) {
    logger::Warn("exiting, service window is inactive");
    return;
  }
  logger::Info("service window is active, going ahead");
  puppet::Agent& puppetService = *run.puppetService;

  if (auto err = deps.host.UpdateRepositoryList(*cmds)) {
    logger::Error("unable to update repository", {{"err", *err}});
    platform::ExitProcess(1);
  }
  if (auto err = deps.host.CheckAndInstallCaCertificates(*cmds)) {
    logger::Error("unable to check if ca certs are installed", {{"err", *err}});
    platform::ExitProcess(1);
  }

  puppetService.WaitForAgent(kAgentWaitSeconds);

  if (auto err = HandlePuppetRun(puppetService)) {
    logger::Error("unable to run puppet-agent", {{"error", *err}});
    return;
  }

  if (auto err = puppetService.DisableAgent(kAgentDisableMessage)) {
    logger::Error("failed to disable agent", {{"error", *err}});
    return;
  }

  // From here on every way out re-enables the agent, a termination signal included.
  ArmedCleanup armed;
  armed.Arm(puppetService);

  const char* id = std::getenv("ID");
  if (id == nullptr) {
    logger::Error("env variable ID not set");
    return;
  }
  const std::string distribution = id;

  if (auto err = deps.maintenance.UpdateSystem(distribution)) {
    logger::Error("unable to update system", {{"error", *err}});
    return;
  }

  if (auto err = deps.maintenance.GetNumberOfPackageUpdates()) {
    logger::Error(
        "failed to get response from security exporter for number of package updates endpoint",
        {{"error", *err}});
  }

  if (auto err = deps.management.CloseServiceWindow(
          *run.tavrinAPI, serviceWindowNow->WindowType, serviceWindowNow->Timezone)) {
    logger::Error("unable to close the service window", {{"error", *err}});
    return;
  }
  logger::Info("service window is closed now for this respective node");

  if (auto err = deps.maintenance.CheckKernelAndRebootIfNeeded(puppetService, reboot)) {
    logger::Error("unable to check kernel and reboot", {{"error", *err}});
  }
}

}  // namespace cmd
