#include "platform/exec/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/exec/outcome.h"
#include "platform/exec/shellwords.h"
#include "platform/syserror.h"

extern char** environ;

namespace exec {
namespace {

using platform::Error;
using platform::Status;

// The programs started here that have not been collected yet, but for those left running on
// purpose. Each leads a process group of its own. Never destroyed: EndRunning may run at exit.
std::mutex runningMu;
bool ending = false;  // EndRunning was called: nothing more is started
std::set<pid_t>& running() {
  static auto* pids = new std::set<pid_t>();
  return *pids;
}

void untrack(pid_t pid) {
  std::lock_guard<std::mutex> lock(runningMu);
  running().erase(pid);
}

// Ends `pid` and every process of its group.
void killGroup(pid_t pid) {
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
}

// The wait status of `pid` once it has ended; without `block`, nothing while it still runs. The
// program leaves the running list while it is a zombie, before its process id is freed, so that
// EndRunning never signals a process id that another process has taken.
std::expected<std::optional<int>, Error> collect(pid_t pid, bool block) {
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) ==
        0) {
      break;
    }
    if (errno != EINTR) return std::unexpected(Error("wait: " + platform::ErrnoText(errno)));
  }
  if (info.si_pid != pid) return std::nullopt;
  untrack(pid);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error("wait: " + platform::ErrnoText(errno)));
  }
  return wstatus;
}

// Waits for `pid` to end and gives its outcome.
Status reap(pid_t pid) {
  auto wstatus = collect(pid, true);
  if (!wstatus) return wstatus.error();
  return OutcomeOf(**wstatus);
}

// The wait status of `pid` when it has ended, without waiting.
std::optional<int> ended(pid_t pid) {
  auto wstatus = collect(pid, false);
  return wstatus ? *wstatus : std::nullopt;
}

// Reads `fd` to its end, handing each piece to `sink`; a read error ends the output as well.
void readAll(int fd, const std::function<void(const char*, size_t)>& sink) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// The path of the program named by `word`: the word itself when it holds a "/", else the first
// executable regular file of that name in the directories of PATH. Empty entries of PATH are
// skipped rather than read as the working directory.
std::expected<std::string, Error> findProgram(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + word;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      return candidate;
    }
  }
  std::string quoted;
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return std::unexpected(Error("exec: \"" + quoted + "\": executable file not found in $PATH"));
}

// The descriptor itself, or, when it is numbered 0 to 2, a close-on-exec copy numbered above
// them (the original is closed), so that setting up the child's standard streams cannot
// overwrite it. -1 on failure.
int aboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A started program: the read end of its output and its process id.
struct Started {
  int readFd;
  pid_t pid;
};

// Starts the program named by words[0] with the other words as its arguments, standard input on
// /dev/null and its output on a new pipe; gives the start error when nothing could be started.
std::expected<Started, Error> spawn(const std::vector<std::string>& words, Output output,
                                    const std::vector<std::string>& environment) {
  auto program = findProgram(words[0]);
  if (!program) return std::unexpected(program.error());

  UniqueFd devNull(aboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devNull.get() < 0)
    return std::unexpected(Error("open /dev/null: " + platform::ErrnoText(errno)));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(Error("pipe: " + platform::ErrnoText(errno)));
  UniqueFd readEnd(aboveStdio(fds[0]));
  UniqueFd writeEnd(aboveStdio(fds[1]));
  if (readEnd.get() < 0 || writeEnd.get() < 0) {
    return std::unexpected(Error("pipe: " + platform::ErrnoText(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      &actions, output == Output::kMerged ? writeEnd.get() : devNull.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with no signal blocked and with the default action for SIGPIPE, whatever
  // the calling thread blocks or the process ignores.
  posix_spawnattr_t attr;
  InitChildSignals(&attr);
  // A group of its own, so that the program and whatever it starts can be ended together.
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  // The process's environment with `environment`'s entries in place of those of their names.
  std::vector<char*> envp;
  if (!environment.empty()) {
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view name = nameOf(*e);
      bool replaced = false;
      for (const std::string& added : environment) replaced |= nameOf(added) == name;
      if (!replaced) envp.push_back(*e);
    }
    for (const std::string& added : environment) envp.push_back(const_cast<char*>(added.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int err = 0;
  {
    // On the running list before EndRunning can look for it.
    std::lock_guard<std::mutex> lock(runningMu);
    err = ending ? ECANCELED
                 : posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(),
                               envp.empty() ? environ : envp.data());
    if (err == 0) running().insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0)
    return std::unexpected(Error("fork/exec " + *program + ": " + platform::ErrnoText(err)));
  return Started{readEnd.release(), pid};
}

// While alive, a SIGPIPE raised by a write of the calling thread is kept from the process and
// discarded. Other threads are not affected.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Records that a write failed with EPIPE, which raised SIGPIPE.
  void Raised() { raised_ = true; }

 private:
  sigset_t saved_;
  bool wasPending_ = false;
  bool raised_ = false;
};

// Writes all of `data` to standard output; gives the error of the first failed write.
Status writeStdout(const char* data, size_t size, SigpipeGuard& guard) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (errno == EPIPE) guard.Raised();
    return Error("write /dev/stdout: " + platform::ErrnoText(errno));
  }
  return std::nullopt;
}

// Milliseconds from now until `t`, at least 0 and at most an int's worth.
int msUntil(std::chrono::steady_clock::time_point t) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
}

// What the pipe of a copy to standard output holds (a pipe holds 64 KiB unless grown): the program
// writes on while the copy waits for standard output or for the scheduler, and each wake-up of the
// copy moves more. Larger pipes gain nothing more: what the program wrote no longer stays in the
// processor's caches until the copy reads it.
constexpr int kCopyPipeBytes = 256 * 1024;
// A read takes at most this much at a time: a buffer that stays in the processor's first-level
// cache between the read and the write. Larger buffers, and splice(2), which moves the pipe's
// pages by reference, measured slower for the many small writes of a package tool.
constexpr size_t kReadBytes = 16 * 1024;

}  // namespace

// What becomes of a program still running at the reader's deadline.
enum class AtDeadline { kKill, kLeave };

struct Pipe::Impl {
  int fd = -1;          // read end of the program's output; -1 once drained or when none
  pid_t pid = -1;       // the program until it has been waited for; -1 when none
  std::string pending;  // output that is not in the pipe: the start error's line
  bool drained = false;
  bool started = false;
  Status outcome;

  // Hands the output, the pending text first, to `sink` until it ends, then waits for the program
  // and records the outcome. Output ends when every holder of the pipe's write end has closed it,
  // or kExitGrace after the program itself has ended (a process it left behind, such as a daemon
  // started with the inherited descriptors, may hold the pipe for ever; it keeps running). When
  // `deadline` passes first, the program is killed and the outcome says so, or, with
  // AtDeadline::kLeave, it is left running and false is returned: the pipe then counts as not
  // drained, and dropping it hands the rest to a detached reader. Does nothing after the first
  // call that returned true.
  bool Drain(const std::function<void(const char*, size_t)>& sink,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
             AtDeadline atDeadline = AtDeadline::kKill) {
    if (drained) return true;
    drained = true;
    if (!pending.empty()) sink(pending.data(), pending.size());
    pending.clear();
    bool left = false;
    if (fd >= 0) {
      left = !readUntilEnd(sink, deadline, atDeadline);
      if (!left) {
        close(fd);
        fd = -1;
      }
    }
    if (!left && pid > 0) {
      if (atDeadline == AtDeadline::kLeave && deadline) {
        left = !waitUntil(*deadline);
      } else {
        outcome = reap(pid);
        pid = -1;
      }
    }
    drained = !left;
    return !left;
  }

 private:
  // While output flows without a pause, the longest the reader goes without looking for the
  // program's end and at the deadline: a process left behind that writes all the time must not
  // keep the reader from seeing either.
  static constexpr std::chrono::milliseconds kBusyLook{50};

  // Takes output while the pipe holds some and waits in poll(2) only when it is empty; the
  // program's end is looked for when its process descriptor says it ended, when a wait times out
  // and at least every kBusyLook.
  // Waits for the program until `deadline`; true, with the outcome recorded, when it ended.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
      if (auto wstatus = ended(pid)) {
        outcome = OutcomeOf(*wstatus);
        pid = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, pidfd >= 0 ? 1 : 0, std::min(msUntil(deadline), kExitPollMillis));
    }
    if (pidfd >= 0) close(pidfd);
    return pid < 0;
  }

  // False when the program was left running at the deadline (AtDeadline::kLeave): the pipe's read
  // end is then still open.
  bool readUntilEnd(const std::function<void(const char*, size_t)>& sink,
                    std::optional<std::chrono::steady_clock::time_point> deadline,
                    AtDeadline atDeadline) {
    using Clock = std::chrono::steady_clock;
    std::vector<char> buf(kReadBytes);
    int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    // Takes are made without blocking, so that the pipe is waited for only in poll; where the
    // flag cannot be set, every take waits for poll first.
    int flags = fcntl(fd, F_GETFL);
    bool nonBlocking =
        flags >= 0 && ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
    std::optional<Clock::time_point> graceEnd;
    Clock::time_point nextLook = Clock::now();
    bool lookNow = true;
    bool ready = nonBlocking;  // take before waiting
    for (;;) {
      Clock::time_point now = Clock::now();
      if (!graceEnd && pid > 0 && (lookNow || now >= nextLook || (deadline && now >= *deadline))) {
        lookNow = false;
        nextLook = now + kBusyLook;
        if (auto wstatus = ended(pid)) {
          outcome = OutcomeOf(*wstatus);
          pid = -1;
          graceEnd = now + kExitGrace;
        } else if (deadline && now >= *deadline) {
          if (atDeadline == AtDeadline::kLeave) {
            if (pidfd >= 0) close(pidfd);
            return false;
          }
          killGroup(pid);
          reap(pid);
          pid = -1;
          outcome = Error("killed: time limit reached");
          break;
        }
      }
      if (graceEnd && now >= *graceEnd) break;
      if (ready) {
        ssize_t got = read(fd, buf.data(), buf.size());
        if (got > 0) {
          sink(buf.data(), static_cast<size_t>(got));
          ready = nonBlocking;
          continue;
        }
        if (got == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
      }
      int timeout = -1;
      if (graceEnd) {
        timeout = msUntil(*graceEnd);
      } else {
        if (deadline) timeout = msUntil(*deadline);
        if (pidfd < 0 && pid > 0 && (timeout < 0 || timeout > kExitPollMillis)) {
          timeout = kExitPollMillis;  // no pidfd: look for the program's end now and then
        }
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
      int n = poll(fds, graceEnd || pidfd < 0 ? 1 : 2, timeout);
      if (n < 0 && errno != EINTR) break;
      if (n == 0 || (n > 0 && fds[1].revents != 0)) lookNow = true;
      ready = (n > 0 && fds[0].revents != 0) || nonBlocking;
      if (n == 0) ready = false;
    }
    // The output has ended but the program may still run: the deadline still holds for it (a
    // program to leave running at it is waited for by Drain).
    while (deadline && pid > 0 && atDeadline == AtDeadline::kKill) {
      if (auto wstatus = ended(pid)) {
        outcome = OutcomeOf(*wstatus);
        pid = -1;
      } else if (Clock::now() >= *deadline) {
        killGroup(pid);
        reap(pid);
        pid = -1;
        outcome = Error("killed: time limit reached");
      } else {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, pidfd >= 0 ? 1 : 0, std::min(msUntil(*deadline), kExitPollMillis));
      }
    }
    if (pidfd >= 0) close(pidfd);
    return true;
  }
};

Pipe::Pipe() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Pipe> Pipe::Start(std::string_view line, Output output) {
  return Start(line, output, {});
}

std::unique_ptr<Pipe> Pipe::Start(std::string_view line, Output output,
                                  const std::vector<std::string>& environment) {
  std::unique_ptr<Pipe> pipe(new Pipe());
  Impl& impl = *pipe->impl_;
  auto words = SplitCommandLine(line);
  if (!words) {
    impl.outcome = words.error();
    return pipe;
  }
  auto started = spawn(*words, output, environment);
  if (!started) {
    impl.pending = started.error().Text() + "\n";
    impl.outcome = started.error();
    return pipe;
  }
  impl.fd = started->readFd;
  impl.pid = started->pid;
  impl.started = true;
  return pipe;
}

// A pipe dropped before its output was drained hands the read end and the program to a detached
// thread, which discards the output and waits for the program: the program never blocks on a
// full pipe nor meets a closed one while this process lives, and leaves no zombie behind. If no
// thread can be started, the read end stays open for the rest of the process's life.
Pipe::~Pipe() {
  if (impl_->drained || (impl_->fd < 0 && impl_->pid <= 0)) return;
  int fd = impl_->fd;
  pid_t pid = impl_->pid;
  try {
    std::thread([fd, pid] {
      if (fd >= 0) {
        readAll(fd, [](const char*, size_t) {});
        close(fd);
      }
      if (pid > 0) reap(pid);
    }).detach();
  } catch (const std::system_error&) {
  }
}

Status Pipe::Wait() {
  impl_->Drain([](const char*, size_t) {});
  return impl_->outcome;
}

Status Pipe::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  impl_->Drain([](const char*, size_t) {}, deadline);
  return impl_->outcome;
}

// After a failed write the rest of the output is read and discarded, so that the program neither
// blocks nor meets a closed pipe, and the outcome is recorded for Wait and ExitStatus.
Status Pipe::CopyToStdout(std::string* tail, size_t tailBytes) {
  if (impl_->drained) return std::nullopt;
  std::fflush(stdout);
  // A pipe that cannot grow (pipe memory at its limit, a kernel before 2.6.35) copies as it is.
  if (impl_->fd >= 0) fcntl(impl_->fd, F_SETPIPE_SZ, kCopyPipeBytes);
  SigpipeGuard guard;
  Status error;
  impl_->Drain([&](const char* data, size_t size) {
    if (!error) error = writeStdout(data, size, guard);
    if (tail != nullptr && tailBytes > 0) {
      if (size >= tailBytes) {
        tail->assign(data + size - tailBytes, tailBytes);
      } else {
        tail->append(data, size);
        if (tail->size() > tailBytes) tail->erase(0, tail->size() - tailBytes);
      }
    }
  });
  return error;
}

std::optional<TextResult> Pipe::ReadTextWithin(std::chrono::steady_clock::time_point deadline) {
  TextResult result;
  if (!impl_->Drain([&](const char* data, size_t size) { result.text.append(data, size); },
                    deadline, AtDeadline::kLeave)) {
    return std::nullopt;
  }
  result.error = impl_->outcome;
  return result;
}

void Pipe::LeaveRunning() {
  if (impl_->pid > 0) untrack(impl_->pid);
}

void EndRunning() {
  std::lock_guard<std::mutex> lock(runningMu);
  ending = true;
  for (pid_t pid : running()) killGroup(pid);
}

Status Pipe::ReadLinesUntil(std::chrono::steady_clock::time_point deadline,
                            const std::function<void(std::string_view)>& sink, size_t lineBytes) {
  lineBytes = std::max<size_t>(lineBytes, 1);
  std::string line;
  impl_->Drain(
      [&](const char* data, size_t size) {
        for (std::string_view rest(data, size); !rest.empty();) {
          size_t end = rest.find('\n');
          size_t take = std::min(end == std::string_view::npos ? rest.size() : end,
                                 lineBytes - std::min(line.size(), lineBytes));
          line.append(rest.substr(0, take));
          rest.remove_prefix(take);
          if (line.size() >= lineBytes || (!rest.empty() && rest.front() == '\n')) {
            sink(line);
            line.clear();
            if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
          }
        }
      },
      deadline);
  if (!line.empty()) sink(line);
  return impl_->outcome;
}

TextResult Pipe::ReadText() {
  TextResult result;
  impl_->Drain([&](const char* data, size_t size) { result.text.append(data, size); });
  result.error = impl_->outcome;
  return result;
}

bool Pipe::Started() const { return impl_->started; }

int Pipe::ExitStatus() const {
  if (!impl_->outcome) return 0;
  constexpr std::string_view kPrefix = "exit status ";
  std::string_view text = impl_->outcome->Text();
  size_t digits = text.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
  if (digits == text.size() || digits < kPrefix.size() ||
      text.substr(digits - kPrefix.size(), kPrefix.size()) != kPrefix) {
    return 0;
  }
  int n = 0;
  auto [ptr, ec] = std::from_chars(text.data() + digits, text.data() + text.size(), n);
  return ec == std::errc() ? n : 0;
}

}  // namespace exec
