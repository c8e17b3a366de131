#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/logger/logger.h"
#include "helper/logger/record.h"

namespace testutil {

// What a function did when run in a child process.
struct ChildResult {
  int status = -1;                              // exit status, or -1 when ended by a signal
  std::vector<nlohmann::ordered_json> records;  // log records, in order
  std::string out;                              // what it wrote to standard output

  // The messages of the records, in order.
  std::vector<std::string> Messages() const;
};

// Runs `fn` in a forked child whose process-wide logger writes to a pipe at `level` and whose
// standard output is captured. The child ends with status 0 when `fn` returns, as the program does
// after a run; `fn` may end it sooner with platform::ExitProcess.
ChildResult RunInChild(const std::function<void()>& fn,
                       logger::Level level = logger::Level::kInfo);

// What a program printed and how it ended.
struct ProgramResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs a program with the given arguments (argv[0] is `path`) and, when `env` is not empty, only
// that environment; standard input is /dev/null.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});

// Parses log-record lines; a line that is not one JSON object fails the current test.
std::vector<nlohmann::ordered_json> ParseRecords(const std::string& text);

}  // namespace testutil
