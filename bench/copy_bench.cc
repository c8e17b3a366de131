// Throughput and CPU cost of the command pipe's copy to standard output (exec::Pipe::CopyToStdout,
// what the upgrade's output goes through) against `cat` moving the same bytes, paired in the same
// run. A writer puts TOTAL bytes into a pipe in writes of CHUNK bytes; the copier under test takes
// them from that pipe to its standard output, which is a pipe, a regular file or a Unix stream
// socket (as the journal's stream under systemd); this process drains the pipe or socket (splice
// to /dev/null, or reads). For the pipe copy, the copier is this program (`copy` mode) starting the
// writer through exec::Pipe; for cat, the writer's pipe is cat's standard input. A run times both,
// the order alternating from run to run, from the start of the first process to the end of the
// output and of every process. Before the timed runs each case is checked once: every byte
// arrives, in order (the writer then writes its offset into each 8-byte word).
//
// Per case it prints the median and the spread (lowest .. highest) of the throughput of each, of
// the pipe's throughput over cat's in the same run (>= 1 is as fast as cat), and of the copier's
// own CPU time (user + system; for the pipe copy without the writer it started).
//
//   tavrin_copy_bench [--runs N] [--total BYTES] [--chunks 4096,65536] [--sinks pipe,file,socket]
//                     [--cat PATH] [--dir DIR]
//   tavrin_copy_bench write CHUNK TOTAL [check]    (the writer)
//   tavrin_copy_bench copy COMMAND                 (the copier under test)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spread.h"

#include "platform/exec/pipe.h"
#include "platform/process.h"

extern char** environ;

namespace {

double cpuUsOf(const rusage& ru) {
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tavrin_copy_bench: %s\n", what.c_str());
  std::exit(2);
}

// The writer: TOTAL bytes in writes of CHUNK bytes to standard output. With `check`, each 8-byte
// word holds its own offset in the stream (so TOTAL and CHUNK must be multiples of 8).
int writer(size_t chunk, uint64_t total, bool check) {
  std::vector<char> buf(chunk, 'x');
  uint64_t offset = 0;
  while (offset < total) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, total - offset));
    if (check) {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t word = offset + i;
        std::memcpy(buf.data() + i, &word, 8);
      }
    }
    size_t done = 0;
    while (done < n) {
      ssize_t w = write(STDOUT_FILENO, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return 1;
      done += static_cast<size_t>(w);
    }
    offset += n;
  }
  return 0;
}

// The copier under test, set up as the program sets itself up; reports its own CPU time on
// standard error.
int copier(const char* command) {
  platform::IgnoreSigpipe();
  auto pipe = exec::Pipe::Start(command);
  platform::Status copied = pipe->CopyToStdout();
  platform::Status waited = pipe->Wait();
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::fprintf(stderr, "cpu_us %.0f\n", cpuUsOf(self));
  if (copied) std::fprintf(stderr, "copy: %s\n", copied->Text().c_str());
  if (waited) std::fprintf(stderr, "writer: %s\n", waited->Text().c_str());
  return copied || waited ? 1 : 0;
}

pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

rusage reap(pid_t pid, const std::string& name) {
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) fail("wait " + name + ": " + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(name + " failed");
  return ru;
}

enum class Sink { kPipe, kFile, kSocket };

const char* sinkName(Sink s) {
  switch (s) {
    case Sink::kPipe:
      return "pipe";
    case Sink::kFile:
      return "file";
    case Sink::kSocket:
      return "socket";
  }
  return "?";
}

struct Options {
  std::string self;
  std::string cat = "cat";
  std::string dir = "/tmp";
  uint64_t total = 512ull << 20;
  int runs = 7;
};

// Where the copier's standard output goes, and how this process takes it.
class Output {
 public:
  Output(Sink sink, const Options& opt) : sink_(sink) {
    if (sink == Sink::kPipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
      read_ = fds[0];
      write_ = fds[1];
    } else if (sink == Sink::kSocket) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
      shutdown(fds[0], SHUT_WR);
      shutdown(fds[1], SHUT_RD);
      read_ = fds[0];
      write_ = fds[1];
    } else {
      std::string path = opt.dir + "/tavrin_copy_bench.XXXXXX";
      write_ = mkostemp(path.data(), O_CLOEXEC);
      if (write_ < 0) fail("temporary file in " + opt.dir + ": " + std::strerror(errno));
      unlink(path.c_str());
      read_ = dup(write_);
    }
  }
  ~Output() {
    if (read_ >= 0) close(read_);
    if (write_ >= 0) close(write_);
  }

  int writeEnd() const { return write_; }

  // Closes this process's write end and takes the output to its end; gives the byte count. With
  // `check`, every 8-byte word must hold its offset; exits the benchmark when one does not.
  uint64_t Drain(bool check) {
    close(write_);
    write_ = -1;
    if (sink_ == Sink::kFile) {
      if (lseek(read_, 0, SEEK_SET) != 0) fail("lseek");
    }
    uint64_t total = 0;
    if (sink_ == Sink::kPipe && !check) {
      static int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      for (;;) {
        ssize_t n = splice(read_, nullptr, devNull, nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(std::string("splice: ") + std::strerror(errno));
        if (n == 0) return total;
        total += static_cast<uint64_t>(n);
      }
    }
    if (sink_ == Sink::kFile && !check) {
      struct stat st {};
      fstat(read_, &st);
      return static_cast<uint64_t>(st.st_size);
    }
    static std::vector<char> buf(1 << 20);
    size_t carry = 0;  // bytes of an unfinished word at the front of buf
    for (;;) {
      ssize_t n = read(read_, buf.data() + carry, buf.size() - carry);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(std::string("read: ") + std::strerror(errno));
      if (n == 0) break;
      size_t have = carry + static_cast<size_t>(n);
      size_t whole = have - have % 8;
      if (check) {
        for (size_t i = 0; i < whole; i += 8) {
          uint64_t word = 0;
          std::memcpy(&word, buf.data() + i, 8);
          if (word != total + i) {
            fail("output out of order at byte " + std::to_string(total + i) + " (sink " +
                 sinkName(sink_) + ")");
          }
        }
      }
      total += whole;
      carry = have - whole;
      std::memmove(buf.data(), buf.data() + whole, carry);
    }
    return total + carry;
  }

 private:
  Sink sink_;
  int read_ = -1;
  int write_ = -1;
};

struct Result {
  double seconds;
  double copierCpuUs;
};

std::vector<std::string> writerArgs(const Options& opt, size_t chunk, uint64_t total, bool check) {
  std::vector<std::string> args{opt.self, "write", std::to_string(chunk), std::to_string(total)};
  if (check) args.push_back("check");
  return args;
}

// One copy through exec::Pipe (`viaPipe`) or cat.
Result runOnce(const Options& opt, bool viaPipe, Sink sink, size_t chunk, uint64_t total,
               bool check) {
  static int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  Output out(sink, opt);
  FILE* report = std::tmpfile();
  if (report == nullptr) fail("tmpfile");
  auto start = std::chrono::steady_clock::now();
  pid_t copierPid, writerPid = -1;
  if (viaPipe) {
    std::string line;
    for (const std::string& a : writerArgs(opt, chunk, total, check)) line += a + " ";
    copierPid = spawn({opt.self, "copy", line}, devNull, out.writeEnd(), fileno(report));
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    writerPid = spawn(writerArgs(opt, chunk, total, check), devNull, fds[1], devNull);
    close(fds[1]);
    copierPid = spawn({opt.cat}, fds[0], out.writeEnd(), devNull);
    close(fds[0]);
  }
  // A pipe or socket is drained while the copy runs; a file is looked at after it.
  uint64_t got = sink == Sink::kFile ? 0 : out.Drain(check);
  rusage ru = reap(copierPid, viaPipe ? "the pipe copier" : "cat");
  if (writerPid > 0) reap(writerPid, "the writer");
  auto end = std::chrono::steady_clock::now();
  if (sink == Sink::kFile) got = out.Drain(check);
  if (got != total) {
    fail(std::string(viaPipe ? "pipe copy" : "cat") + " to " + sinkName(sink) + " moved " +
         std::to_string(got) + " of " + std::to_string(total) + " bytes");
  }
  double cpu = cpuUsOf(ru);
  if (viaPipe) {
    rewind(report);
    if (std::fscanf(report, "cpu_us %lf", &cpu) != 1) fail("the copier reported no CPU time");
  }
  std::fclose(report);
  return Result{std::chrono::duration<double>(end - start).count(), cpu};
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: tavrin_copy_bench [--runs N] [--total BYTES] [--chunks 4096,65536] "
               "[--sinks pipe,file,socket] [--cat PATH] [--dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && (argc == 4 || argc == 5)) {
    return writer(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                  argc == 5);
  }
  if (mode == "copy" && argc == 3) return copier(argv[2]);

  Options opt;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) fail("cannot find this program");
  opt.self.assign(self, static_cast<size_t>(len));
  std::vector<size_t> chunks{4096, 65536};
  std::vector<Sink> sinks{Sink::kPipe, Sink::kFile, Sink::kSocket};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--runs") {
      opt.runs = std::atoi(v.c_str());
    } else if (a == "--total") {
      opt.total = std::strtoull(v.c_str(), nullptr, 10) / 8 * 8;
    } else if (a == "--cat") {
      opt.cat = v;
    } else if (a == "--dir") {
      opt.dir = v;
    } else if (a == "--chunks") {
      chunks.clear();
      for (const std::string& c : splitComma(v))
        chunks.push_back(std::strtoul(c.c_str(), nullptr, 10));
    } else if (a == "--sinks") {
      sinks.clear();
      for (const std::string& s : splitComma(v)) {
        if (s == "pipe") {
          sinks.push_back(Sink::kPipe);
        } else if (s == "file") {
          sinks.push_back(Sink::kFile);
        } else if (s == "socket") {
          sinks.push_back(Sink::kSocket);
        } else {
          return usage();
        }
      }
    } else {
      return usage();
    }
  }
  if (opt.runs < 1 || opt.total < 8 || chunks.empty()) return usage();
  for (size_t c : chunks) {
    if (c < 8 || c % 8 != 0) fail("chunk sizes must be multiples of 8");
  }

  double mib = static_cast<double>(opt.total) / (1 << 20);
  std::printf("runs: %d of %.0f MiB each, median (lowest .. highest)\n", opt.runs, mib);
  for (Sink sink : sinks) {
    for (size_t chunk : chunks) {
      // Checked once, untimed: the pipe copy moves every byte in order.
      uint64_t checkTotal = std::min<uint64_t>(opt.total, 64ull << 20);
      runOnce(opt, true, sink, chunk, checkTotal, true);
      std::vector<double> pipeRate, catRate, ratio, pipeCpu, catCpu, cpuRatio;
      for (int r = 0; r < opt.runs; ++r) {
        Result p{}, c{};
        if (r % 2 == 0) {
          p = runOnce(opt, true, sink, chunk, opt.total, false);
          c = runOnce(opt, false, sink, chunk, opt.total, false);
        } else {
          c = runOnce(opt, false, sink, chunk, opt.total, false);
          p = runOnce(opt, true, sink, chunk, opt.total, false);
        }
        pipeRate.push_back(mib / p.seconds);
        catRate.push_back(mib / c.seconds);
        ratio.push_back(c.seconds / p.seconds);
        pipeCpu.push_back(p.copierCpuUs / 1000);
        catCpu.push_back(c.copierCpuUs / 1000);
        cpuRatio.push_back(p.copierCpuUs / std::max(c.copierCpuUs, 1.0));
      }
      std::printf("%-6s %6zu B writes: pipe copy %s MiB/s, cat %s MiB/s\n", sinkName(sink), chunk,
                  bench::Spread(pipeRate, "%.0f").c_str(), bench::Spread(catRate, "%.0f").c_str());
      std::printf(
          "%-6s %6zu B writes: throughput pipe/cat %s x; copier CPU %s ms vs cat %s ms, "
          "pipe/cat %s x; checked in order\n",
          sinkName(sink), chunk, bench::Spread(ratio, "%.2f").c_str(), bench::Spread(pipeCpu, "%.0f").c_str(),
          bench::Spread(catCpu, "%.0f").c_str(), bench::Spread(cpuRatio, "%.2f").c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
