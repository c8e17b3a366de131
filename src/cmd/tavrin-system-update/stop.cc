#include "cmd/tavrin-system-update/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "cmd/tavrin-system-update/laststate.h"
#include "helper/logger/logger.h"
#include "platform/exec/pipe.h"
#include "platform/process.h"

namespace cmd {
namespace {

enum Phase { kUnarmed, kDeferred, kArmed, kCleanup };

std::atomic<int> phase{kUnarmed};
std::atomic<int> stopSignal{0};  // the first signal of an armed run; 0 while none came
std::atomic<bool> announced{false};
std::atomic<int> enabling{0};  // re-enables of the agent in progress
// The termination signals this run takes; one that the caller ignored stays ignored.
sigset_t watched;
// The signal descriptor (non-blocking) while the signals are watched, -1 otherwise. Signals queued
// on it are taken by the watcher thread as they come, and also by every decision of the run
// (TakeQueued): a signal that a command sent before it ended, or that came just before a change of
// phase, is then handled before the decision, in the phase it came in, and not a moment later by
// the watcher.
std::atomic<int> queuedFd{-1};
// One signal is handled at a time, in the order the kernel queued them.
std::mutex handling;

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

// SIGTERM, SIGINT and SIGHUP, but for those whose disposition is "ignore" (nohup, a shell's
// background job): a blocked signal is queued even when ignored, so blocking one would take back
// what the caller asked for. It stays ignored, for the program and for the commands it starts.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      continue;
    }
    sigaddset(&set, sig);
  }
  return set;
}

// What every end by a signal does before the process goes: the last-run state is written (an
// interrupted re-enable of the agent as an agent that may be left disabled), no record follows
// (the main flow would report the commands ended here as failures), and the commands of the run
// still running are ended with the processes they started.
void EndRun(int exitStatus) {
  laststate::Outcome("stopped");
  if (enabling.load() > 0) laststate::AgentMayBeLeftDisabled();
  laststate::Finish(exitStatus, /*atEnd=*/false);  // nothing more starts
  logger::Default().Close();
  exec::EndRunning();
}

// Ends the process as the signal's default action does: it is raised again on this thread with the
// default action and unblocked here.
[[noreturn]] void DieOf(int sig) {
  EndRun(128 + sig);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  platform::ExitProcess(128 + sig);  // not reached
}

void Handle(int sig) {
  switch (phase.load()) {
    case kUnarmed:
      DieOf(sig);
    case kDeferred:
    case kArmed: {
      int none = 0;
      if (!stopSignal.compare_exchange_strong(none, sig)) {
        logger::Warn("received another termination signal, waiting for the running step to finish",
                     {{"signal", SignalName(sig)}});
      }
      return;
    }
    case kCleanup: {
      int none = 0;
      if (stopSignal.compare_exchange_strong(none, sig)) {
        AnnounceStop();  // the clean-up goes on; the process then ends with status 1
        return;
      }
      logger::Error("received another termination signal during clean-up, exiting",
                    {{"signal", SignalName(sig)}});
      EndRun(1);
      platform::ExitProcess(1);
    }
  }
}

}  // namespace

StopSignals::StopSignals() {
  phase.store(kUnarmed);
  stopSignal.store(0);
  announced.store(false);
  watched = TerminationSignals();
  sigset_t set = watched;
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    // Without a watcher the signals keep their default action.
    if (signalFd_ >= 0) ::close(signalFd_);
    signalFd_ = -1;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  queuedFd.store(signalFd_);
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error&) {
    queuedFd.store(-1);
    // No thread could be started (the process at its limit of threads or of address space).
    ::close(signalFd_);
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
    signalFd_ = -1;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

StopSignals::~StopSignals() {
  if (signalFd_ < 0) return;
  char c = 0;
  (void)!::write(wakeFd_[1], &c, 1);
  watcher_.join();
  {
    std::lock_guard<std::mutex> lock(handling);
    queuedFd.store(-1);
  }
  ::close(signalFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
  phase.store(kUnarmed);
  sigset_t set = watched;
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

namespace {

// Handles every termination signal queued now; returns at once when none is. Must not be called
// with a lock held that handling a signal takes (the last-run record's, the logger's).
void TakeQueued() {
  std::lock_guard<std::mutex> lock(handling);
  const int fd = queuedFd.load();
  if (fd < 0) return;
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    Handle(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

void StopSignals::Watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    TakeQueued();
  }
}

void ArmStop() {
  TakeQueued();
  phase.store(kArmed);
}

void DeferStop() {
  TakeQueued();
  phase.store(kDeferred);
}

bool EndDeferral() {
  TakeQueued();
  phase.store(kUnarmed);
  return StopSeen();
}

const char* StopSignalName() {
  int sig = stopSignal.load();
  return sig == 0 ? "" : SignalName(sig);
}

bool StopRequested() {
  TakeQueued();
  return StopSeen();
}

bool StopSeen() { return stopSignal.load() != 0; }

void AnnounceStop() {
  int sig = stopSignal.load();
  if (sig == 0 || announced.exchange(true)) return;
  logger::Error("received termination signal, re-enabling puppet agent",
                {{"signal", SignalName(sig)}});
}

EnableInProgress::EnableInProgress() { enabling.fetch_add(1); }
EnableInProgress::~EnableInProgress() { enabling.fetch_sub(1); }

CleanupScope::CleanupScope() : previous_((TakeQueued(), phase.exchange(kCleanup))) {}

CleanupScope::~CleanupScope() {
  TakeQueued();
  phase.store(previous_);
}

}  // namespace cmd
