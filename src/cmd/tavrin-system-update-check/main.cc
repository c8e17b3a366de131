#include <curl/curl.h>
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/tavrin-system-update-check/check.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::IgnoreSigpipe();
  // As in the update program: few arenas, so that the check fits a limited address space.
  mallopt(M_ARENA_MAX, 2);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::ExitProcess(check::Main(args, std::cout, std::cerr));
}
