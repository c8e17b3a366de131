#include <curl/curl.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/tavrin-system-update/root.h"
#include "cmd/tavrin-system-update/wiring.h"
#include "helper/logger/logger.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // A reader of standard output or standard error that goes away must not end the run (and leave
  // the agent disabled): the failed write is ignored instead.
  platform::IgnoreSigpipe();
  // Before any thread exists: the HTTP clients share this set-up.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  cmd::RootCommand root;
  cmd::RootCommand::Hooks hooks{logger::InitLogger, cmd::tavrinSystemUpdate};
  platform::ExitProcess(root.Execute(args, std::cout, std::cerr, hooks));
}
