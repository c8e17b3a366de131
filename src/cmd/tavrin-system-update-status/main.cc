/*
 * Passes the arguments after the program name to status::Main and exits with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tavrin-system-update-status/status.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = status::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
