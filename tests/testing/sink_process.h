#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/log_sink.h"

namespace testutil {

// A LogSink serving in a forked child process, so that the test process itself never starts the
// gRPC library: a process that has started it cannot safely fork the children that RunInChild
// makes. Fork it only while the test process has a single thread. Each finished call is written to
// a file, before the call's status is sent, and read back by Calls().
class SinkProcess {
 public:
  explicit SinkProcess(LogSink::Options options = {});
  // Kills and reaps the child.
  ~SinkProcess();
  SinkProcess(const SinkProcess&) = delete;
  SinkProcess& operator=(const SinkProcess&) = delete;

  // False when the child could not start its server; the constructor has failed the test then.
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // The calls finished so far.
  std::vector<SinkCall> Calls() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string file_;
};

}  // namespace testutil
