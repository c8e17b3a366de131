/*
 * Covers both ends of a program's run: it prepares the signal state a child is spawned with, and
 * turns the status from waitpid into an error, or none for success. One table supplies the words
 * for signals.
 */
#include "platform/exec/outcome.h"

#include <signal.h>
#include <sys/wait.h>

namespace exec {
namespace {

using platform::Error;
using platform::Status;

// How outcome texts name the signals that can end a program.
struct SignalName {
  int sig;
  const char* description;
};

// Searched by number from the front; a signal not listed, such as 64, becomes "signal 64".
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
    {SIGSTKFLT, "stack fault"},
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
    {SIGPWR, "power failure"},
    {SIGSYS, "bad system call"},
};

}  // namespace

std::string SignalDescription(int sig) {
  for (const SignalName& s : kSignalNames) {
    if (s.sig == sig) return s.description;
  }
  return "signal " + std::to_string(sig);
}

// On Linux, status 768 gives "exit status 3", 9 gives "signal: killed", and 139 (11 plus the core
// bit 128) gives "signal: segmentation fault (core dumped)".
Status OutcomeOf(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return std::nullopt;
    // Pipe::ExitStatus reads the number back out of this text, so the wording must match its
    // prefix.
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(wstatus)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(wstatus));
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    return Error(text);
  }
  return Error("unexpected wait status " + std::to_string(wstatus));
}

void InitChildSignals(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &pipeOnly);
  // Blocked and ignored signals survive exec, hence both resets; posix_spawn applies them only
  // because these flags are set.
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace exec
