#include "pkg/vornel/vornel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.h"
#include "constant/constant.h"
#include "helper/logger/logger.h"
#include "pkg/vornel/internal.h"
#include "platform/exec/outcome.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "rpc/client.h"

extern char** environ;

namespace vornel {
namespace {

std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += words[i];
  }
  return text;
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose read end stays here and whose write end the command gets.
struct CommandPipe {
  Fd read;
  Fd write;
};

// The descriptor itself, or, when it is numbered 0 to 2, a close-on-exec copy numbered above them
// (the original is closed), so that setting up the child's standard streams cannot overwrite it.
int aboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

platform::Status makePipe(CommandPipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return platform::Error("pipe2: " + platform::ErrnoText(errno));
  p.read.reset(aboveStdio(fds[0]));
  p.write.reset(aboveStdio(fds[1]));
  if (p.read.get() < 0 || p.write.get() < 0) {
    return platform::Error("pipe2: " + platform::ErrnoText(errno));
  }
  return std::nullopt;
}

// How the command ended: its error (none after exit status 0) and its exit code (-1 when a signal
// ended it or its state is unknown).
struct Outcome {
  platform::Status error;
  int exitCode = -1;
};

Outcome waitCommand(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return {platform::Error("wait: " + platform::ErrnoText(errno)), -1};
  }
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return {std::nullopt, 0};
    return {platform::Error("exit status " + std::to_string(code)), code};
  }
  return {exec::OutcomeOf(wstatus), -1};
}

// Starts `shell -c text` with standard input /dev/null and the given output pipes and no other
// descriptor, whatever this process holds open; the process's environment and working directory
// are inherited, and signals are set up as for the command pipe. The error is the start failure.
std::expected<pid_t, platform::Error> startCommand(const std::string& shell,
                                                   const std::string& text, int stdoutFd,
                                                   int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  exec::InitChildSignals(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string arg0 = shell, arg1 = "-c", arg2 = text;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(platform::Error("fork/exec " + shell + ": " + platform::ErrnoText(rc)));
  }
  return pid;
}

// Steps that cannot run the command: notify, write the error record, end the process.
[[noreturn]] void failBeforeRun(tavrin::TavrinClient& tavrinAPI, const std::string& certname,
                                std::string_view msg, const platform::Error& err,
                                std::source_location loc = std::source_location::current()) {
  tavrinAPI.NotifyInstallScriptFailure(tavrin::InstallScriptFailureInput{certname});
  logger::Error(msg, {{"error", err}}, loc);
  platform::ExitProcess(1);
}

// Runs `f` on a thread of its own; the error when no thread can be started (the process at its
// limit of threads, or no room for the thread's stack).
template <typename F>
std::expected<std::thread, platform::Error> startThread(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return std::unexpected(
        platform::Error("unable to start a thread: " + platform::ErrnoText(e.code().value())));
  }
}

std::atomic<StreamTroubleObserver> troubleObserver{nullptr};

}  // namespace

void SetStreamTroubleObserver(StreamTroubleObserver observer) { troubleObserver = observer; }

void noteStreamTrouble(const application& app, std::string_view msg, const platform::Error& error) {
  if (StreamTroubleObserver observer = troubleObserver) {
    observer(joinWords(app.config.Command()), std::string(msg) + ": " + error.Text());
  }
}

VornelConfig::VornelConfig(std::string server, bool continueOnDisconnect,
                           std::vector<std::string> command, std::string cert, bool noTLS)
    : server_(std::move(server)),
      continueOnDisconnect_(continueOnDisconnect),
      command_(std::move(command)),
      cert_(std::move(cert)),
      noTLS_(noTLS) {}

Vornel::Vornel(std::shared_ptr<tavrin::TavrinClient> tavrinAPI)
    : tavrinAPI_(std::move(tavrinAPI)) {}

std::shared_ptr<Vornel> NewVornel(std::shared_ptr<tavrin::TavrinClient> tavrinAPI) {
  return std::make_shared<Vornel>(std::move(tavrinAPI));
}

void Vornel::RemoteLogTavrin(const std::vector<std::string>& words, const std::string& certname) {
  VornelConfig config(config::ApiHost() + ":" + std::to_string(kLogStreamPort),
                      /*continueOnDisconnect=*/true, words, certname, /*noTLS=*/false);
  runCommand(config, *tavrinAPI_);
}

bool shouldIgnorePuppetAgentError(const std::vector<std::string>& words, int exitCode) {
  if (joinWords(words).find("puppet agent") == std::string::npos) return false;
  return constant::IsPuppetSuccessExitCode(exitCode);
}

void runCommand(const VornelConfig& config, tavrin::TavrinClient& tavrinAPI,
                const std::string& shell) {
  // What the streaming task uses: shared with it, so that it can be given up (left running, held
  // up in its library) and this call still return.
  struct Streaming {
    explicit Streaming(const VornelConfig& config) : app{config, std::nullopt} {}
    application app;
    LineQueue queue{kStreamStall};
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;  // guarded by mu
  };
  auto streaming = std::make_shared<Streaming>(config);
  connectToServer(streaming->app);

  const std::vector<std::string> words = config.Command();
  const std::string text = joinWords(words);
  const std::string certname = config.Cert();
  CommandPipe out, err;
  if (platform::Status e = makePipe(out)) {
    failBeforeRun(tavrinAPI, certname, "failed to connect to stdout pipe", *e);
  }
  if (platform::Status e = makePipe(err)) {
    failBeforeRun(tavrinAPI, certname, "failed to connect to stderr pipe", *e);
  }

  // Every thread starts before the command does: one that cannot start (the process at its limit
  // of threads or of address space) then leaves no command running unread.
  auto start = [&](auto&& f) {
    std::expected<std::thread, platform::Error> thread = startThread(f);
    if (!thread) failBeforeRun(tavrinAPI, certname, "failed to start command", thread.error());
    return std::move(*thread);
  };
  std::thread streamer = start([streaming] {
    vornel(streaming->app, streaming->queue);
    std::lock_guard<std::mutex> lock(streaming->mu);
    streaming->ended = true;
    streaming->cv.notify_all();
  });

  // Once the command has exited, its output is read for a short while more: a process it left
  // running may hold the pipes for ever.
  Fd stop(eventfd(0, EFD_CLOEXEC));
  std::mutex readersMu;
  std::condition_variable readersCv;
  int readersRunning = 2;
  LineQueue& queue = streaming->queue;
  auto reader = [&](int fd, bool isStdout) {
    readPipe(fd, queue, isStdout, stop.get());
    std::lock_guard<std::mutex> lock(readersMu);
    --readersRunning;
    readersCv.notify_all();
  };
  std::thread stderrReader = start([&] { reader(err.read.get(), /*isStdout=*/false); });
  std::thread stdoutReader = start([&] { reader(out.read.get(), /*isStdout=*/true); });

  std::expected<pid_t, platform::Error> pid =
      startCommand(shell, text, out.write.get(), err.write.get());
  if (!pid) failBeforeRun(tavrinAPI, certname, "failed to start command", pid.error());
  // The command holds the write ends now; the readers see the end once it closes them.
  out.write.reset();
  err.write.reset();

  Outcome outcome = waitCommand(*pid);
  {
    std::unique_lock<std::mutex> lock(readersMu);
    if (!readersCv.wait_for(lock, kOutputGrace, [&] { return readersRunning == 0; }) &&
        stop.get() >= 0) {
      const std::uint64_t one = 1;
      if (write(stop.get(), &one, sizeof one) < 0) {
        // Cannot happen for an eventfd counter this small; the readers then wait for the end.
      }
    }
  }
  stderrReader.join();
  stdoutReader.join();
  // The read ends close here: whatever still holds the write ends writes into a closed pipe.
  out.read.reset();
  err.read.reset();
  if (queue.Abandoned()) {
    const platform::Error abandoned("the log stream took no line for " +
                                    rpc::DurationText(kStreamStall) +
                                    "; the rest of the output was not streamed");
    logger::Debug("failed to send", {{"error", abandoned}});
    noteStreamTrouble(streaming->app, "failed to send", abandoned);
  }
  if (!shouldIgnorePuppetAgentError(words, outcome.exitCode) && outcome.error) {
    logger::Debug("command execution failed", {{"command", text}, {"error", *outcome.error}});
    tavrinAPI.NotifyInstallScriptFailure(tavrin::InstallScriptFailureInput{certname});
    platform::ExitProcess(1);
  }

  queue.Close();
  bool ended;
  {
    std::unique_lock<std::mutex> lock(streaming->mu);
    ended = streaming->cv.wait_for(lock, kStreamStall, [&] { return streaming->ended; });
  }
  if (!ended) {
    // Held up in the library beyond every bound of its own: it keeps what it uses, and nothing
    // waits for it.
    const platform::Error givenUp("the log stream did not end within " +
                                  rpc::DurationText(kStreamStall) + "; it was given up");
    logger::Debug("failed to close log stream", {{"error", givenUp}});
    noteStreamTrouble(streaming->app, "failed to close log stream", givenUp);
    streamer.detach();
    return;
  }
  streamer.join();
  streaming->app.conn.reset();
}

}  // namespace vornel
