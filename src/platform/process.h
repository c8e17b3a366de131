#pragma once

namespace platform {

// Ends the process with the given status at once: standard output is flushed, nothing is unwound,
// no destructors or exit handlers run, so an armed clean-up does not run either.
[[noreturn]] void ExitProcess(int status);

// A function that ExitProcess calls with the status before it ends the process. One at a time;
// nullptr removes it. The hook must return.
using ExitHook = void (*)(int status);
void SetExitHook(ExitHook hook);

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE instead of ending the
// process. Programs started later get the default action back (see exec::InitChildSignals).
void IgnoreSigpipe();

}  // namespace platform
