#pragma once

#include <thread>

namespace cmd {

// How a termination signal (SIGTERM, SIGINT, SIGHUP) is handled during one run.
//
// StopSignals blocks the three signals (each one the caller left ignored stays ignored instead,
// and is not taken) in the calling thread, which must be the only thread of the
// process (every thread started later inherits the mask; children get an empty mask back), and
// takes them on a watcher thread of its own:
// - before ArmStop(), a signal ends the process as its default action would;
// - once armed, the first signal is a stop request (StopRequested()): the step in progress, a
//   command included, is let finish and no further step starts; the driver then re-enables the
//   agent and ends the process with status 1. A further signal is recorded and changes nothing:
//   a package tool is never cut off half-way;
// - during a clean-up (CleanupScope), a first signal is recorded and the process ends with status 1
//   once the clean-up has finished; any further signal ends the process at once with status 1.
// A signal that ends the process first ends every command of the run still running, with the
// processes of its group (but for a launched reboot), and records an agent whose re-enable it
// interrupted (EnableInProgress) as possibly left disabled.
class StopSignals {
 public:
  StopSignals();
  // Stops watching and unblocks the signals in the calling thread.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Watch();
  int signalFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread watcher_;
};

// From now on a termination signal is a stop request rather than the end of the process.
void ArmStop();

// Until EndDeferral(), a termination signal is a stop request as after ArmStop(): the running
// command is let finish with its output read to the end, so that a package tool is not left
// running without a reader. The driver then ends the run without starting another step.
void DeferStop();

// Back to the signals' default action; true when a stop was requested while deferred (a signal
// that arrives after this call ends the process as before DeferStop()).
bool EndDeferral();

// The name of the signal that requested the stop ("SIGTERM"); empty when none did.
const char* StopSignalName();

// True once a termination signal has asked the armed run to stop. A signal already queued is
// taken first: one that a command sent before it ended counts for the decision that follows it.
bool StopRequested();

// StopRequested() without taking queued signals, for callers that hold a lock that handling a
// signal may take.
bool StopSeen();

// Writes the stop record ("received termination signal, re-enabling puppet agent" with the signal's
// name) when a stop was requested and the record has not been written yet.
void AnnounceStop();

// Marks a re-enable of the agent in progress for the lifetime of this object.
class EnableInProgress {
 public:
  EnableInProgress();
  ~EnableInProgress();
  EnableInProgress(const EnableInProgress&) = delete;
  EnableInProgress& operator=(const EnableInProgress&) = delete;
};

// Marks a clean-up in progress for the lifetime of this object.
class CleanupScope {
 public:
  CleanupScope();
  ~CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;

 private:
  int previous_;
};

}  // namespace cmd
