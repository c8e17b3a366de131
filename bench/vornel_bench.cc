// Throughput and memory of the remote-logged command runner: a shell command writes N short
// numbered lines, half on standard output and half on standard error, and the runner streams them
// to a plain gRPC log sink in this process. Reports lines per second, the peak resident set size,
// and whether every line arrived in order within its pipe.
//
//   tavrin_bench [LINES]      (default 1000000)

#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "testing/fake_tavrin.h"
#include "helper/logger/logger.h"
#include "pkg/tavrin/client.h"
#include "pkg/vornel/internal.h"
#include "testing/log_sink.h"

namespace {

// Counts notifications; the benchmark's command never fails.
class CountingClient : public testutil::FakeTavrinClient {
 public:
  platform::Status NotifyInstallScriptFailure(const tavrin::InstallScriptFailureInput&) override {
    ++notifications;
    return std::nullopt;
  }

  int notifications = 0;
};

// Checks that each pipe's lines arrive as 1, 2, 3, ... without storing them.
class OrderCheck {
 public:
  void See(const LogLine& line) {
    std::uint64_t n = 0;
    const std::string& text = line.line();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    std::lock_guard<std::mutex> lock(mu_);
    Pipe& p = line.pipe() == "stdout" ? out_ : err_;
    if (ec != std::errc() || end != text.data() + text.size() || n != p.next) ++p.outOfOrder;
    p.next = n + 1;
    ++p.count;
  }
  struct Pipe {
    std::uint64_t next = 1;
    std::uint64_t count = 0;
    std::uint64_t outOfOrder = 0;
  };
  Pipe out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  Pipe err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  Pipe out_, err_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t lines = 1000000;
  if (argc > 1) lines = std::strtoull(argv[1], nullptr, 10);
  if (lines < 2) {
    std::fprintf(stderr, "usage: tavrin_bench [LINES>=2]\n");
    return 2;
  }
  const std::uint64_t perPipe = lines / 2;

  auto check = std::make_shared<OrderCheck>();
  testutil::LogSink::Options options;
  options.keepLines = false;
  options.onLine = [check](const LogLine& line) { check->See(line); };
  std::unique_ptr<testutil::LogSink> sink = testutil::LogSink::Start(options);
  if (sink == nullptr) {
    std::fprintf(stderr, "the log sink did not start\n");
    return 1;
  }

  const std::string n = std::to_string(perPipe);
  vornel::VornelConfig config(sink->target(), /*continueOnDisconnect=*/true,
                              {"seq", n, ">&2", "&", "seq", n + ";", "wait"}, "bench.c1.example",
                              /*noTLS=*/true);
  CountingClient api;
  auto start = std::chrono::steady_clock::now();
  vornel::runCommand(config, api);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  OrderCheck::Pipe out = check->out(), err = check->err();
  std::uint64_t received = out.count + err.count;
  bool complete = out.count == perPipe && err.count == perPipe && out.outOfOrder == 0 &&
                  err.outOfOrder == 0 && sink->Calls().size() == 1 && api.notifications == 0;

  std::printf("lines sent:        %llu (%llu per pipe)\n",
              static_cast<unsigned long long>(2 * perPipe),
              static_cast<unsigned long long>(perPipe));
  std::printf("lines received:    %llu (stdout %llu, stderr %llu)\n",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(out.count),
              static_cast<unsigned long long>(err.count));
  std::printf("out of order:      stdout %llu, stderr %llu\n",
              static_cast<unsigned long long>(out.outOfOrder),
              static_cast<unsigned long long>(err.outOfOrder));
  std::printf("elapsed:           %.2f s\n", seconds);
  std::printf("throughput:        %.0f lines/s\n", static_cast<double>(received) / seconds);
  std::printf("peak RSS:          %.1f MB (runner and sink together)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("result:            %s\n",
              complete ? "complete and in order" : "LINES LOST OR REORDERED");
  return complete ? 0 : 1;
}
