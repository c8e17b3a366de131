#pragma once

namespace platform {

// Ends the process with the given status at once: standard output is flushed, nothing is unwound,
// no destructors or exit handlers run, so an armed clean-up does not run either.
[[noreturn]] void ExitProcess(int status);

}  // namespace platform
