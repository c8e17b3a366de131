// Start-up cost of a program against references, paired in the same run: each run starts every
// command ITERATIONS times, interleaved (A B C A B C ...), with standard input, output and error on
// /dev/null, and sums the wall time from posix_spawn to the end of wait4 for each. A run's ratio is
// the program's sum over the reference's; several runs end with the median and the spread (lowest
// and highest) of the time per start, of each ratio, of the CPU time (user + system) per start, of
// the minor page faults and of the peak resident set size (wait4's ru_maxrss).
//
//   tavrin_startup_bench [--runs N] [--iterations M] NAME=COMMAND... -- PROGRAM ARGS...
//
// Each NAME=COMMAND is a reference: a path and its arguments, separated by spaces. PROGRAM ARGS is
// the measured command line, e.g. `tavrin_startup_bench true=/bin/true hello=/tmp/hello
// "before=/tmp/old/tavrin-system-update --version" -- build-static/tavrin-system-update --version`.
// Every command must exit 0. Give tavrin-system-update, as the program or a reference, only
// --version, --help or a bad flag: anything else starts an update run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spread.h"

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
};

struct Sample {
  double wallUs = 0;
  double cpuUs = 0;
  long minorFaults = 0;
  long maxRssKb = 0;
};

// Starts `cmd` once and waits for it; exits the benchmark when it cannot start or does not exit 0.
Sample runOnce(const Command& cmd, int devNull) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_adddup2(&actions, devNull, fd);
  }
  std::vector<char*> argv;
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(err));
    std::exit(2);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not exit 0 (wait status %d)\n", argv[0], status);
    std::exit(2);
  }
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return Sample{std::chrono::duration<double, std::micro>(end - start).count(),
                us(ru.ru_utime) + us(ru.ru_stime), ru.ru_minflt, ru.ru_maxrss};
}

int usage() {
  std::fprintf(stderr,
               "usage: tavrin_startup_bench [--runs N] [--iterations M] NAME=COMMAND... -- "
               "PROGRAM ARGS...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  int iterations = 200;
  std::vector<Command> commands;  // the measured one first, then the references
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--iterations" && i + 1 < argc) {
      iterations = std::atoi(argv[++i]);
    } else if (a == "--") {
      ++i;
      break;
    } else if (size_t eq = a.find('='); eq != std::string::npos && eq > 0) {
      Command ref{a.substr(0, eq), {}};
      std::string words = a.substr(eq + 1) + " ";
      for (size_t start = 0, space; (space = words.find(' ', start)) != std::string::npos;
           start = space + 1) {
        if (space > start) ref.argv.push_back(words.substr(start, space - start));
      }
      if (ref.argv.empty()) return usage();
      commands.push_back(ref);
    } else {
      return usage();
    }
  }
  if (i >= argc || runs < 1 || iterations < 1 || commands.empty()) return usage();
  Command measured{"program", {}};
  for (; i < argc; ++i) measured.argv.push_back(argv[i]);
  commands.insert(commands.begin(), measured);

  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return 2;

  // One warm-up start each, so that the first run does not pay for the page cache.
  for (const Command& c : commands) runOnce(c, devNull);

  size_t n = commands.size();
  // Per command, one value per run.
  std::vector<std::vector<double>> wall(n), cpu(n), faults(n), rss(n);
  std::vector<std::vector<double>> ratio(n);  // program over reference k (k >= 1)
  for (int r = 0; r < runs; ++r) {
    std::vector<Sample> sum(n);
    for (int it = 0; it < iterations; ++it) {
      for (size_t k = 0; k < n; ++k) {
        Sample s = runOnce(commands[k], devNull);
        sum[k].wallUs += s.wallUs;
        sum[k].cpuUs += s.cpuUs;
        sum[k].minorFaults += s.minorFaults;
        sum[k].maxRssKb = std::max(sum[k].maxRssKb, s.maxRssKb);
      }
    }
    for (size_t k = 0; k < n; ++k) {
      wall[k].push_back(sum[k].wallUs / iterations);
      cpu[k].push_back(sum[k].cpuUs / iterations);
      faults[k].push_back(static_cast<double>(sum[k].minorFaults) / iterations);
      rss[k].push_back(sum[k].maxRssKb / 1024.0);
      if (k > 0) ratio[k].push_back(sum[0].wallUs / sum[k].wallUs);
    }
  }

  std::string line;
  for (const std::string& a : measured.argv) line += (line.empty() ? "" : " ") + a;
  std::printf("measured:  %s\n", line.c_str());
  std::printf("runs:      %d of %d starts each, median (lowest .. highest)\n", runs, iterations);
  for (size_t k = 0; k < n; ++k) {
    std::printf("%-9s wall %s us, CPU %s us, minor faults %s, peak RSS %s MB\n",
                (commands[k].name + ":").c_str(), bench::Spread(wall[k], "%.0f").c_str(),
                bench::Spread(cpu[k], "%.0f").c_str(), bench::Spread(faults[k], "%.0f").c_str(),
                bench::Spread(rss[k], "%.1f").c_str());
  }
  for (size_t k = 1; k < n; ++k) {
    std::printf("ratio:     program / %s wall %s x\n", commands[k].name.c_str(),
                bench::Spread(ratio[k], "%.2f").c_str());
  }
  return 0;
}
