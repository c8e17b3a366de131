// tavrin-oldkernel: runs a program as on Linux 3.10, the oldest kernel the program supports.
//
//   tavrin-oldkernel PROGRAM [ARGUMENT...]   runs PROGRAM (searched in PATH) with every newer
//                                            x86_64 system call answered ENOSYS and the kernel
//                                            release reading 2.6.x, for it and for every process
//                                            it starts (see testutil::RefuseNewerCalls)
//   tavrin-oldkernel --list                  prints the refused calls: number, name, release
//
// Exit status: PROGRAM's own (it replaces the launcher); 125 when the filter cannot be installed,
// 126 or 127 when PROGRAM cannot be run, 2 on a bad command line.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "testing/kernel_floor.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const testutil::NewerCall& call : testutil::NewerCalls()) {
      std::printf("%d %s %s\n", call.number, call.name, call.release);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...] | --list\n", argv[0]);
    return 2;
  }
  if (std::optional<std::string> error = testutil::RefuseNewerCalls()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error->c_str());
    return 125;
  }
  execvp(argv[1], argv + 1);
  int err = errno;
  std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(err));
  return err == ENOENT ? 127 : 126;
}
