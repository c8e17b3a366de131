#include "platform/process.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace platform {

void ExitProcess(int status) {
  std::cout.flush();
  std::fflush(stdout);
  _exit(status);
}

}  // namespace platform
