// Throughput, CPU cost and memory of the remote-logged command runner: a shell command writes N
// short numbered lines, half on standard output and half on standard error, and the runner streams
// them to a plain gRPC log sink in this process. Each run reports lines per second, the CPU time
// (user + system, getrusage) this process spent per line, the peak resident set size, and whether
// every line arrived in order within its pipe; several runs end with the median and the spread
// (lowest and highest). The CPU time counts the runner and the in-process sink together; that of
// the command itself (seq, bash) is reported apart. CPU time depends far less on the machine's
// other load than wall time does, so compare CPU per line first.
//
//   tavrin_bench [LINES] [RUNS]      (defaults 1000000 and 1)

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/logger/logger.h"
#include "pkg/tavrin/client.h"
#include "pkg/vornel/internal.h"
#include "testing/fake_tavrin.h"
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

namespace {

double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct RunFigures {
  double linesPerSecond = 0;
  double cpuPerLineUs = 0;      // this process: runner and sink
  double commandPerLineUs = 0;  // the command's processes
  bool complete = false;
};

RunFigures runOnce(std::uint64_t perPipe) {
  auto check = std::make_shared<OrderCheck>();
  testutil::LogSink::Options options;
  options.keepLines = false;
  options.onLine = [check](const LogLine& line) { check->See(line); };
  std::unique_ptr<testutil::LogSink> sink = testutil::LogSink::Start(options);
  if (sink == nullptr) {
    std::fprintf(stderr, "the log sink did not start\n");
    std::exit(1);
  }

  const std::string n = std::to_string(perPipe);
  vornel::VornelConfig config(sink->target(), /*continueOnDisconnect=*/true,
                              {"seq", n, ">&2", "&", "seq", n + ";", "wait"}, "bench.c1.example",
                              /*noTLS=*/true);
  CountingClient api;
  double cpuBefore = cpuSeconds(RUSAGE_SELF);
  double childBefore = cpuSeconds(RUSAGE_CHILDREN);
  auto start = std::chrono::steady_clock::now();
  vornel::runCommand(config, api);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
  double childCpu = cpuSeconds(RUSAGE_CHILDREN) - childBefore;

  OrderCheck::Pipe out = check->out(), err = check->err();
  std::uint64_t received = out.count + err.count;
  RunFigures f;
  f.complete = out.count == perPipe && err.count == perPipe && out.outOfOrder == 0 &&
               err.outOfOrder == 0 && sink->Calls().size() == 1 && api.notifications == 0;
  f.linesPerSecond = static_cast<double>(received) / seconds;
  f.cpuPerLineUs = cpu * 1e6 / static_cast<double>(2 * perPipe);
  f.commandPerLineUs = childCpu * 1e6 / static_cast<double>(2 * perPipe);

  std::printf(
      "lines sent %llu, received %llu (stdout %llu, stderr %llu), out of order %llu/%llu; "
      "%.2f s, %.0f lines/s, CPU %.2f us/line (command %.2f us/line): %s\n",
      static_cast<unsigned long long>(2 * perPipe), static_cast<unsigned long long>(received),
      static_cast<unsigned long long>(out.count), static_cast<unsigned long long>(err.count),
      static_cast<unsigned long long>(out.outOfOrder),
      static_cast<unsigned long long>(err.outOfOrder), seconds, f.linesPerSecond, f.cpuPerLineUs,
      f.commandPerLineUs, f.complete ? "complete and in order" : "LINES LOST OR REORDERED");
  std::fflush(stdout);
  return f;
}

// "median (lowest .. highest)" of `values`.
std::string spread(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  auto fmt = [format](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return std::string(buf);
  };
  std::size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return fmt(median) + " (" + fmt(values.front()) + " .. " + fmt(values.back()) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t lines = 1000000;
  int runs = 1;
  if (argc > 1) lines = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) runs = std::atoi(argv[2]);
  if (lines < 2 || runs < 1) {
    std::fprintf(stderr, "usage: tavrin_bench [LINES>=2] [RUNS>=1]\n");
    return 2;
  }
  std::vector<double> throughput, cpu, command;
  bool complete = true;
  for (int i = 0; i < runs; ++i) {
    RunFigures f = runOnce(lines / 2);
    throughput.push_back(f.linesPerSecond);
    cpu.push_back(f.cpuPerLineUs);
    command.push_back(f.commandPerLineUs);
    complete = complete && f.complete;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("runs:              %d of %llu lines\n", runs,
              static_cast<unsigned long long>(lines / 2 * 2));
  std::printf("throughput:        %s lines/s, median (lowest .. highest)\n",
              spread(throughput, "%.0f").c_str());
  std::printf("CPU per line:      %s us (runner and sink)\n", spread(cpu, "%.2f").c_str());
  std::printf("command CPU/line:  %s us (seq and bash)\n", spread(command, "%.2f").c_str());
  std::printf("peak RSS:          %.1f MB (runner and sink together)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("result:            %s\n",
              complete ? "complete and in order" : "LINES LOST OR REORDERED");
  return complete ? 0 : 1;
}
