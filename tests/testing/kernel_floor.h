#pragma once

#include <optional>
#include <span>
#include <string>

namespace testutil {

// An x86_64 system call that the oldest supported kernel, Linux 3.10, does not have.
struct NewerCall {
  int number;           // the x86_64 system call number
  const char* name;     // as in <asm/unistd_64.h>, without the __NR_ prefix
  const char* release;  // the Linux release that added it on x86_64
};

// Every x86_64 system call added after Linux 3.10 that the kernels of this day know, in number
// order. Linux 3.10's last call is number 313 (finit_module); every later call has a higher number.
std::span<const NewerCall> NewerCalls();

// Makes the calling thread, and every process it starts from now on, see the system calls of Linux
// 3.10 only: sets no_new_privs and installs a seccomp filter that answers ENOSYS for every x86_64
// system call numbered above 3.10's last one (the calls of NewerCalls(), and any call newer than
// that table, x32 calls included). The older calls, and calls through the i386 convention, are left
// alone. The kernel release then reads as 2.6.x (the UNAME26 personality), so that libraries that
// choose a fallback by the release do as they do on an old kernel: OpenSSL seeds from /dev/urandom
// without getrandom only on a release before 4.8. Cannot be undone. Gives the error's text when
// the filter could not be installed.
std::optional<std::string> RefuseNewerCalls();

}  // namespace testutil
