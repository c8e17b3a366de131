/*
 * Ends the process after calling an optional hook, and ignores SIGPIPE on request; SetExitHook and
 * ExitProcess share the hook through one atomic pointer.
 */
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

namespace platform {
namespace {
std::atomic<ExitHook> exitHook{nullptr};
}  // namespace

void SetExitHook(ExitHook hook) { exitHook.store(hook); }

void ExitProcess(int status) {
  // Loaded once, so the pointer tested is the one called even if another thread changes the hook.
  if (ExitHook hook = exitHook.load()) hook(status);
  std::cout.flush();
  std::fflush(stdout);
  _exit(status);
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace platform
