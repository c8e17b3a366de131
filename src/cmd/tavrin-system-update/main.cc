#include <curl/curl.h>
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/tavrin-system-update/root.h"
#include "cmd/tavrin-system-update/wiring.h"
#include "helper/logger/logger.h"
#include "platform/process.h"

namespace {

// One update run. The HTTP clients' shared set-up (libcurl's, and OpenSSL's with it: its
// configuration, ciphers and error texts) is made here, before any thread exists, and not before
// the command line is read: --version, --help and a bad command line do not pay for it.
//
// The allocator keeps at most two arenas. By default each thread that allocates may get one of its
// own, and each reserves 64 MiB of address space: with the log stream's library threads that is
// most of a gigabyte, and on a node whose address space is limited (ulimit -v, LimitAS=, an
// emulator's own reservations) threads could then not start. This process allocates little, and
// seldom from several threads at once.
void run() {
  mallopt(M_ARENA_MAX, 2);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  cmd::tavrinSystemUpdate();
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output or standard error that goes away must not end the run (and leave
  // the agent disabled): the failed write is ignored instead.
  platform::IgnoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  cmd::RootCommand root;
  cmd::RootCommand::Hooks hooks{logger::InitLogger, run};
  platform::ExitProcess(root.Execute(args, std::cout, std::cerr, hooks));
}
