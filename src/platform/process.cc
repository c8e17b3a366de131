#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace platform {

void ExitProcess(int status) {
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
