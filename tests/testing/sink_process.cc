/*
 * Runs a LogSink in a forked child and carries its results back to the test. The child reports its
 * port once through a pipe, then appends one JSON line per finished call to a temporary file,
 * which Calls() parses afresh each time. The parent creates the file before the fork and removes
 * it after killing the child.
 */
#include "testing/sink_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "rpc/client.h"

namespace testutil {
namespace {

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void serve(LogSink::Options options, int portPipe, const std::string& file) {
  rpc::SilenceLibraryLogs();
  int out = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  auto mu = std::make_shared<std::mutex>();
  // Replaces any onCall the caller set. Calls can finish on several library threads, so the mutex
  // keeps each record whole on its own line; it is held by shared_ptr because std::function needs
  // a copyable target.
  options.onCall = [out, mu](const SinkCall& call) {
    nlohmann::json lines = nlohmann::json::array();
    for (const SinkLine& l : call.lines) {
      lines.push_back({{"timestamp", l.timestamp}, {"line", l.line}, {"pipe", l.pipe}});
    }
    nlohmann::json j = {{"certs", call.certs},
                        {"user_agent", call.userAgent},
                        {"status", call.statusCode},
                        {"lines", lines}};
    std::lock_guard<std::mutex> lock(*mu);
    // Bytes that are not valid UTF-8 are replaced, since dump would otherwise throw. Newlines
    // inside a value are escaped, so one record stays one line.
    writeAll(out, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  };
  std::unique_ptr<LogSink> sink = LogSink::Start(std::move(options));
  int port = sink == nullptr ? 0 : sink->port();
  writeAll(portPipe, std::to_string(port) + "\n");
  close(portPipe);
  // The library's threads do the serving; this one just waits until the parent kills the process.
  for (;;) pause();
}

}  // namespace

SinkProcess::SinkProcess(LogSink::Options options) {
  char path[] = "/tmp/tavrin-sink-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  close(fd);
  file_ = path;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::cout.flush();
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    serve(std::move(options), fds[1], file_);
  }
  // The parent's copy of the write end has to go, or the read loop would never see end of file.
  close(fds[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // "41234\n" gives 41234. A child that died before reporting leaves the text empty, which gives
  // 0, just like a server that could not start.
  port_ = std::atoi(text.c_str());
  if (port_ == 0) ADD_FAILURE() << "the log sink did not start";
}

SinkProcess::~SinkProcess() {
  // The check matters: pid_ is -1 when nothing was forked, and kill(-1) would signal every process
  // it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (!file_.empty()) unlink(file_.c_str());
}

std::vector<SinkCall> SinkProcess::Calls() const {
  std::vector<SinkCall> calls;
  std::ifstream in(file_);
  std::string text;
  while (std::getline(in, text)) {
    // With exceptions off, a malformed line gives a discarded value, which is not an object and is
    // reported below.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "bad call record: " << text;
      continue;
    }
    SinkCall call;
    call.certs = j["certs"].get<std::vector<std::string>>();
    call.userAgent = j["user_agent"].get<std::string>();
    call.statusCode = j["status"].get<int>();
    for (const auto& l : j["lines"]) {
      call.lines.push_back({l["timestamp"].get<std::uint64_t>(), l["line"].get<std::string>(),
                            l["pipe"].get<std::string>()});
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace testutil
