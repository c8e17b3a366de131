#pragma once

namespace platform {

// Ends the process with the given status at once: standard output is flushed, nothing is unwound,
// no destructors or exit handlers run, so an armed clean-up does not run either.
[[noreturn]] void ExitProcess(int status);

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE instead of ending the
// process. Programs started later get the default action back (see exec::InitChildSignals).
void IgnoreSigpipe();

}  // namespace platform
