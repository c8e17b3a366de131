#include "platform/exec/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/kernel_floor.h"

namespace exec {
namespace {

namespace fs = std::filesystem;

std::string textOf(const platform::Status& s) { return s ? s->Text() : "<none>"; }

// Sets an environment variable for one test and puts the old value back afterwards.
using testutil::ScopedEnv;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pipe_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes a file with the given mode and gives its path.
  std::string WriteFile(const std::string& rel, const std::string& content, mode_t mode) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    chmod(p.c_str(), mode);
    return p.string();
  }

  // Polls for up to ten seconds until `path` exists with content.
  static bool AwaitFile(const fs::path& path) {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(PipeTest, MergedOutputKeepsWriteOrder) {
  auto pipe = Pipe::Start("/bin/sh -c 'echo a; echo b >&2; echo c'");
  TextResult r = pipe->ReadText();
  EXPECT_EQ(r.text, "a\nb\nc\n");
  EXPECT_EQ(textOf(r.error), "<none>");
  EXPECT_EQ(pipe->ExitStatus(), 0);
}

TEST_F(PipeTest, StdoutOnlyDiscardsStandardError) {
  auto pipe = Pipe::Start("/bin/sh -c 'echo a; echo b >&2; echo c'", Output::kStdoutOnly);
  TextResult r = pipe->ReadText();
  EXPECT_EQ(r.text, "a\nc\n");
  EXPECT_EQ(textOf(r.error), "<none>");
}

TEST_F(PipeTest, ArgumentsArePassedUnchangedAndPathIsSearched) {
  TextResult r = Pipe::Start("echo 'a  b' \"c\\\"d\" *")->ReadText();
  EXPECT_EQ(r.text, "a  b c\"d *\n");
  EXPECT_EQ(textOf(r.error), "<none>");
}

struct OutcomeCase {
  const char* line;
  const char* text;
  const char* outcome;
  int exitStatus;
};

TEST_F(PipeTest, Outcomes) {
  const OutcomeCase cases[] = {
      {"/bin/true", "", "<none>", 0},
      {"/bin/sh -c 'echo out; exit 3'", "out\n", "exit status 3", 3},
      {"/bin/sh -c 'exit 255'", "", "exit status 255", 255},
      {"/bin/sh -c 'echo out; kill -TERM $$'", "out\n", "signal: terminated", 0},
      {"/bin/sh -c 'kill -KILL $$'", "", "signal: killed", 0},
      {"/bin/sh -c 'kill -HUP $$'", "", "signal: hangup", 0},
      {"/bin/sh -c 'kill -USR1 $$'", "", "signal: user defined signal 1", 0},
      {"/bin/sh -c 'ulimit -c 0; kill -QUIT $$'", "", "signal: quit", 0},
      {"/bin/sh -c 'ulimit -c 0; kill -SEGV $$'", "", "signal: segmentation fault", 0},
      {"tavrin-no-such-program-9f3 --flag",
       "exec: \"tavrin-no-such-program-9f3\": executable file not found in $PATH\n",
       "exec: \"tavrin-no-such-program-9f3\": executable file not found in $PATH", 0},
      {"/nonexistent-dir-9f3/prog",
       "fork/exec /nonexistent-dir-9f3/prog: no such file or directory\n",
       "fork/exec /nonexistent-dir-9f3/prog: no such file or directory", 0},
      {"echo 'unbalanced", "", "unterminated single quote", 0},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Through ReadText, with Wait afterwards giving the same outcome without reading.
    auto pipe = Pipe::Start(c.line);
    TextResult r = pipe->ReadText();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(textOf(r.error), c.outcome);
    EXPECT_EQ(textOf(pipe->Wait()), c.outcome);
    EXPECT_EQ(pipe->ReadText().text, "");
    EXPECT_EQ(pipe->ExitStatus(), c.exitStatus);
    // Through Wait alone.
    auto waited = Pipe::Start(c.line);
    EXPECT_EQ(textOf(waited->Wait()), c.outcome);
    EXPECT_EQ(waited->ExitStatus(), c.exitStatus);
  }
}

TEST_F(PipeTest, PathsThatCannotBeRun) {
  std::string plain = WriteFile("plain", "#!/bin/sh\necho hi\n", 0644);
  std::string garbage = WriteFile("garbage", "not a program\n", 0755);
  std::string directory = (dir_ / "sub").string();
  fs::create_directory(directory);
  const std::pair<std::string, std::string> cases[] = {
      {plain, "fork/exec " + plain + ": permission denied"},
      {garbage, "fork/exec " + garbage + ": exec format error"},
      {directory, "fork/exec " + directory + ": permission denied"},
  };
  for (const auto& [path, error] : cases) {
    auto pipe = Pipe::Start(path + " arg");
    TextResult r = pipe->ReadText();
    EXPECT_EQ(r.text, error + "\n");
    EXPECT_EQ(textOf(r.error), error);
    EXPECT_EQ(pipe->ExitStatus(), 0);
  }
}

TEST_F(PipeTest, PathLookupAtStartTakesFirstExecutableMatch) {
  std::string a = (dir_ / "a").string(), b = (dir_ / "b").string(), c = (dir_ / "c").string();
  WriteFile("a/tool", "#!/bin/sh\necho A\n", 0644);  // not executable: skipped
  fs::create_directories(dir_ / "b/tool");           // a directory: skipped
  WriteFile("c/tool", "#!/bin/sh\necho C \"$@\"\n", 0755);
  WriteFile("d/tool", "#!/bin/sh\necho D\n", 0755);
  {
    ScopedEnv path("PATH", a + ":" + b + "::" + c + ":" + (dir_ / "d").string());
    auto pipe = Pipe::Start("tool x");
    // The lookup used the PATH of the moment of Start.
    setenv("PATH", (dir_ / "d").string().c_str(), 1);
    TextResult r = pipe->ReadText();
    EXPECT_EQ(r.text, "C x\n");
    EXPECT_EQ(textOf(r.error), "<none>");
  }
  {
    ScopedEnv path("PATH", a + ":" + b);
    EXPECT_EQ(textOf(Pipe::Start("tool")->Wait()),
              "exec: \"tool\": executable file not found in $PATH");
  }
}

TEST_F(PipeTest, EnvironmentIsTakenAtStart) {
  ScopedEnv var("TAVRIN_PIPE_T", "at start");
  auto pipe = Pipe::Start("/bin/sh -c 'echo \"$TAVRIN_PIPE_T\"'");
  setenv("TAVRIN_PIPE_T", "later", 1);
  EXPECT_EQ(pipe->ReadText().text, "at start\n");
}

TEST_F(PipeTest, AddedEnvironmentReplacesVariablesOfItsNames) {
  ScopedEnv kept("TAVRIN_PIPE_KEPT", "inherited");
  ScopedEnv replaced("TAVRIN_PIPE_T", "inherited");
  auto pipe = Pipe::Start(
      "/bin/sh -c 'echo \"$TAVRIN_PIPE_KEPT/$TAVRIN_PIPE_T/$TAVRIN_PIPE_NEW\"; env | grep -c "
      "^TAVRIN_PIPE_T='",
      Output::kMerged, {"TAVRIN_PIPE_T=given", "TAVRIN_PIPE_NEW=a=b c"});
  EXPECT_EQ(pipe->ReadText().text, "inherited/given/a=b c\n1\n");
}

TEST_F(PipeTest, WorkingDirectoryIsInherited) {
  std::string expected = fs::canonical(dir_).string();
  auto child = testutil::RunInChild([&] {
    if (chdir(expected.c_str()) != 0) return;
    std::cout << Pipe::Start("/bin/pwd -P")->ReadText().text << std::flush;
  });
  EXPECT_EQ(child.out, expected + "\n");
}

TEST_F(PipeTest, StandardInputIsEmpty) {
  auto child = testutil::RunInChild([] {
    // Standard input of this process holds data; the program must not see it.
    int fds[2];
    if (::pipe(fds) != 0) return;
    if (write(fds[1], "leaked\n", 7) != 7) return;
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    TextResult r = Pipe::Start("/bin/sh -c 'cat; echo end'")->ReadText();
    std::cout << r.text << textOf(r.error) << std::flush;
  });
  EXPECT_EQ(child.out, "end\n<none>");
}

TEST_F(PipeTest, OtherDescriptorsAreNotInherited) {
  int inheritable = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(inheritable, 0);
  TextResult r = Pipe::Start("/bin/ls /proc/self/fd")->ReadText();
  close(inheritable);
  // The standard streams, and the descriptor ls opened for the listing.
  EXPECT_EQ(r.text, "0\n1\n2\n3\n");
}

TEST_F(PipeTest, ProgramStartsWithDefaultSignalHandling) {
  auto child = testutil::RunInChild([] {
    // This process ignores SIGPIPE and the calling thread blocks SIGTERM; the program must not
    // inherit either.
    signal(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    TextResult r = Pipe::Start("/bin/sh -c 'yes | head -n 1'")->ReadText();
    std::cout << r.text << textOf(r.error) << "|";
    std::cout << textOf(Pipe::Start("/bin/sh -c 'kill -TERM $$; echo alive'")->Wait())
              << std::flush;
  });
  EXPECT_EQ(child.out, "y\n<none>|signal: terminated");
}

TEST_F(PipeTest, WaitAfterCopyToStdoutGivesTheOutcome) {
  auto child = testutil::RunInChild([] {
    auto ok = Pipe::Start("/bin/sh -c 'echo out; echo err >&2'");
    platform::Status copied = ok->CopyToStdout();
    platform::Status waited = ok->Wait();
    std::cout << "|" << textOf(copied) << "|" << textOf(waited) << "|" << ok->ExitStatus() << "\n";

    auto failing = Pipe::Start("/bin/sh -c 'echo out2; exit 4'");
    copied = failing->CopyToStdout();
    waited = failing->Wait();
    std::cout << "|" << textOf(copied) << "|" << textOf(waited) << "|" << failing->ExitStatus()
              << "\n";

    auto missing = Pipe::Start("tavrin-no-such-program-9f3");
    copied = missing->CopyToStdout();
    std::cout << "|" << textOf(copied) << "|" << textOf(missing->Wait()) << "\n" << std::flush;
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out,
            "out\nerr\n|<none>|<none>|0\n"
            "out2\n|<none>|exit status 4|4\n"
            "exec: \"tavrin-no-such-program-9f3\": executable file not found in $PATH\n"
            "|<none>|exec: \"tavrin-no-such-program-9f3\": executable file not found in $PATH\n");
}

TEST_F(PipeTest, CopyToStdoutFailureStillDrainsAndKeepsOutcome) {
  auto child = testutil::RunInChild([] {
    // Standard output is a pipe nobody reads: writing raises SIGPIPE and fails with EPIPE.
    int fds[2];
    if (::pipe(fds) != 0) return;
    close(fds[0]);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    // `head` is killed by SIGPIPE, and the shell exits 141, unless the rest is drained.
    auto pipe = Pipe::Start("/bin/sh -c 'echo first; head -c 300000 /dev/zero && exit 5'");
    platform::Status copied = pipe->CopyToStdout();
    dup2(saved, STDOUT_FILENO);
    std::cout << textOf(copied) << "|" << textOf(pipe->Wait()) << "|" << pipe->ExitStatus()
              << std::flush;
  });
  EXPECT_EQ(child.status, 0);  // not ended by SIGPIPE
  EXPECT_EQ(child.out, "write /dev/stdout: broken pipe|exit status 5|5");
}

// Where standard output goes during a copy: the descriptor to put there and, for a pipe, socket or
// terminal, the descriptor its reader takes the bytes from while the copy runs (-1 for a file,
// which is read back afterwards).
struct CopyTarget {
  int out = -1;
  int reader = -1;
};

struct CopyCase {
  const char* name;
  std::function<CopyTarget(const std::string& dir)> open;
  bool linux310;
  const char* error;  // the copy's error; when set, nothing is expected to arrive
};

// The output of a package tool that writes more than a pipe, a socket buffer or a terminal holds,
// with a piece on standard error between the pieces on standard output.
constexpr char kSequenceLine[] =
    "/bin/sh -c 'seq 1 60000; seq 60001 60100 >&2; seq 60101 120000; exit 2'";

std::string expectedSequence() {
  std::string text;
  for (int i = 1; i <= 120000; ++i) text += std::to_string(i) + "\n";
  return text;
}

// The copy reaches standard output whole and in order whatever standard output is, also on the
// system calls of Linux 3.10, and a failing standard output is the copy's error. The readers start
// late, so that the copy first meets a destination that takes nothing more.
TEST_F(PipeTest, CopyToStdoutArrivesWholeAndInOrderOnEveryKindOfOutput) {
  auto pipeTarget = [](const std::string&) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return CopyTarget{};
    return CopyTarget{fds[1], fds[0]};
  };
  auto fileTarget = [](int extraFlags) {
    return [extraFlags](const std::string& dir) {
      return CopyTarget{
          open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extraFlags, 0600),
          -1};
    };
  };
  const CopyCase cases[] = {
      {"pipe", pipeTarget, false, nullptr},
      {"pipe, system calls of Linux 3.10", pipeTarget, true, nullptr},
      {"regular file", fileTarget(0), false, nullptr},
      {"regular file opened for appending", fileTarget(O_APPEND), false, nullptr},
      {"stream socket",
       [](const std::string&) {
         int fds[2];
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return CopyTarget{};
         return CopyTarget{fds[1], fds[0]};
       },
       false, nullptr},
      {"terminal",
       [](const std::string&) {
         int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return CopyTarget{};
         int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
         termios raw{};
         tcgetattr(slave, &raw);
         cfmakeraw(&raw);
         tcsetattr(slave, TCSANOW, &raw);
         return CopyTarget{slave, master};
       },
       false, nullptr},
      {"full device",
       [](const std::string&) {
         return CopyTarget{open("/dev/full", O_WRONLY), -1};
       },
       false, "write /dev/stdout: no space left on device"},
  };
  const std::string expected = expectedSequence();
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = dir_.string();
    auto child = testutil::RunInChild([&] {
      alarm(60);
      CopyTarget target = c.open(dir);
      if (target.out < 0) {
        std::cout << "no target" << std::flush;
        return;
      }
      std::string received;
      std::thread reader;
      if (target.reader >= 0) {
        reader = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          char buf[4096];
          ssize_t n;
          // A terminal's reader sees EIO once the last holder of its other side has closed it.
          while ((n = read(target.reader, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) received.append(buf, static_cast<size_t>(n));
          }
        });
      }
      // The filter holds for this thread and what it starts from now on, not for the reader.
      if (c.linux310) {
        if (std::optional<std::string> error = testutil::RefuseNewerCalls()) {
          std::cout << *error << std::flush;
          _exit(0);
        }
      }
      int saved = dup(STDOUT_FILENO);
      dup2(target.out, STDOUT_FILENO);
      close(target.out);
      auto pipe = Pipe::Start(kSequenceLine);
      platform::Status copied = pipe->CopyToStdout();
      dup2(saved, STDOUT_FILENO);
      close(saved);
      if (reader.joinable()) {
        reader.join();
      } else if (c.error == nullptr) {
        std::ifstream in(dir + "/out", std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), {});
      }
      std::cout << textOf(copied) << "|" << textOf(pipe->Wait()) << "|" << received.size() << "|"
                << (received == expected) << std::flush;
    });
    EXPECT_EQ(child.status, 0);
    if (c.error != nullptr) {
      EXPECT_EQ(child.out, std::string(c.error) + "|exit status 2|0|0");
    } else {
      EXPECT_EQ(child.out, "<none>|exit status 2|" + std::to_string(expected.size()) + "|1");
    }
  }
}

TEST_F(PipeTest, UnreadPipeStillRunsItsProgram) {
  fs::path marker = dir_ / "marker";
  // More output than a pipe holds: the program finishes only if its output keeps being taken.
  Pipe::Start("/bin/sh -c 'head -c 300000 /dev/zero && echo done > \"$0\"' " + marker.string());
  EXPECT_TRUE(AwaitFile(marker));
}

// A program that leaves a process behind with the pipe's write end (a daemon started with the
// inherited descriptors) holds the reader only for the grace period after its own end; the process
// it left keeps running. Whatever the program wrote itself is still read.
TEST_F(PipeTest, LeftBehindHolderOfTheOutputDoesNotHoldTheReader) {
  std::string pidFile = (dir_ / "daemon.pid").string();
  std::string line = "/bin/sh -c 'sleep 600 & echo $! > " + pidFile + "; echo started; exit 3'";
  auto start = std::chrono::steady_clock::now();
  TextResult r = Pipe::Start(line)->ReadText();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.text, "started\n");
  EXPECT_EQ(textOf(r.error), "exit status 3");
  EXPECT_LT(took, kExitGrace + std::chrono::seconds(3));
  pid_t daemon = 0;
  std::ifstream(pidFile) >> daemon;
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(kill(daemon, 0), 0) << "the daemon keeps running";
  kill(daemon, SIGKILL);
}

// A process left behind that writes more often than the reader looks for the program's end (as a
// daemon started by a maintainer script may) holds the reader only for the grace period after the
// program's end, also where no process descriptor tells of that end (before Linux 5.3). The child
// gives up by SIGALRM when the reader is held for good.
TEST_F(PipeTest, LeftBehindWriterDoesNotHoldTheReader) {
  std::string pidFile = (dir_ / "writer.pid").string();
  std::string line = "/bin/sh -c '(while echo tick; do sleep 0.05; done) & echo $! > " + pidFile +
                     "; sleep 1; echo ended; exit 3'";
  for (bool linux310 : {false, true}) {
    SCOPED_TRACE(linux310 ? "system calls of Linux 3.10" : "system calls of this kernel");
    auto child = testutil::RunInChild([&] {
      alarm(30);
      if (linux310) {
        if (std::optional<std::string> error = testutil::RefuseNewerCalls()) {
          std::cout << *error << std::flush;
          return;
        }
      }
      auto start = std::chrono::steady_clock::now();
      TextResult r = Pipe::Start(line)->ReadText();
      auto took = std::chrono::steady_clock::now() - start;
      std::cout << textOf(r.error) << "|" << r.text.starts_with("tick\n") << "|"
                << (r.text.find("ended\n") != std::string::npos) << "|"
                << (took < kExitGrace + std::chrono::seconds(5)) << std::flush;
    });
    pid_t writer = 0;
    std::ifstream(pidFile) >> writer;
    if (writer > 0) kill(writer, SIGKILL);
    EXPECT_EQ(child.status, 0) << "the reader was still held after 30 s";
    EXPECT_EQ(child.out, "exit status 3|1|1|1");
  }
}

// A process left behind that writes without a pause keeps the pipe from ever being empty, so the
// reader never waits in poll; it still sees the program's end and stops after the grace period.
TEST_F(PipeTest, LeftBehindWriterThatNeverPausesDoesNotHoldTheReader) {
  std::string pidFile = (dir_ / "zero.pid").string();
  std::string line =
      "/bin/sh -c '(exec cat /dev/zero) & echo $! > " + pidFile + "; sleep 0.5; exit 3'";
  for (bool linux310 : {false, true}) {
    SCOPED_TRACE(linux310 ? "system calls of Linux 3.10" : "system calls of this kernel");
    auto child = testutil::RunInChild([&] {
      alarm(30);
      if (linux310) {
        if (std::optional<std::string> error = testutil::RefuseNewerCalls()) {
          std::cout << *error << std::flush;
          return;
        }
      }
      auto start = std::chrono::steady_clock::now();
      platform::Status outcome = Pipe::Start(line)->Wait();
      auto took = std::chrono::steady_clock::now() - start;
      std::cout << textOf(outcome) << "|" << (took < kExitGrace + std::chrono::seconds(5))
                << std::flush;
    });
    pid_t writer = 0;
    std::ifstream(pidFile) >> writer;
    if (writer > 0) kill(writer, SIGKILL);
    EXPECT_EQ(child.status, 0) << "the reader was still held after 30 s";
    EXPECT_EQ(child.out, "exit status 3|1");
  }
}

TEST_F(PipeTest, WaitUntilKillsAProgramThatOutlivesTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto pipe = Pipe::Start("sleep 600");
  EXPECT_EQ(textOf(pipe->WaitUntil(start + std::chrono::milliseconds(300))),
            "killed: time limit reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(pipe->ExitStatus(), 0);

  // A program that closed its output and runs on is held to the deadline as well.
  start = std::chrono::steady_clock::now();
  pipe = Pipe::Start("/bin/sh -c 'exec >/dev/null 2>&1; sleep 600'");
  EXPECT_EQ(textOf(pipe->WaitUntil(start + std::chrono::milliseconds(300))),
            "killed: time limit reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // One that ends in time gives its own outcome.
  pipe = Pipe::Start("/bin/sh -c 'echo x; exit 4'");
  EXPECT_EQ(textOf(pipe->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30))),
            "exit status 4");
  EXPECT_EQ(pipe->ExitStatus(), 4);
}

// The process id a test program wrote to `path`, waiting a moment for it to appear.
pid_t pidIn(const fs::path& path) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// True while `pid` exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits up to two seconds for `pid` to be gone.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 100 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive(pid);
}

TEST_F(PipeTest, CopyToStdoutKeepsTheTailOfTheOutput) {
  // Written in pieces larger and smaller than the tail kept.
  auto r = testutil::RunInChild([] {
    std::string tail;
    auto pipe = Pipe::Start("/bin/sh -c 'seq 1 5000; printf end'");
    pipe->CopyToStdout(&tail, 13);
    logger::Info("tail", {{"text", tail}});
  });
  EXPECT_EQ(r.records.back()["text"], "4999\n5000\nend");
  EXPECT_TRUE(r.out.ends_with("4999\n5000\nend"));
}

TEST_F(PipeTest, TimeLimitEndsWhatTheProgramStarted) {
  // The program leads a group of its own, and the whole group goes at the deadline.
  const fs::path child = dir_ / "child.pid";
  auto pipe = Pipe::Start("/bin/sh -c 'sleep 600 & echo $! > " + child.string() + "; wait'");
  const pid_t sleeper = pidIn(child);
  ASSERT_GT(sleeper, 0);
  EXPECT_NE(getpgid(sleeper), getpgrp());
  EXPECT_EQ(
      textOf(pipe->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(300))),
      "killed: time limit reached");
  EXPECT_TRUE(endsSoon(sleeper));
}

TEST_F(PipeTest, ReadLinesUntilGivesLinesAsTheyComeAndSplitsLongOnes) {
  std::vector<std::string> lines;
  auto pipe = Pipe::Start("/bin/sh -c 'printf \"one\\n\\ntwo\"; sleep 0.2; printf \"+\\n" +
                          std::string(10, 'x') + "\\nlast\"'");
  auto outcome = pipe->ReadLinesUntil(
      std::chrono::steady_clock::now() + std::chrono::seconds(30),
      [&](std::string_view line) { lines.emplace_back(line); }, 4);
  EXPECT_EQ(textOf(outcome), "<none>");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two+", "xxxx", "xxxx", "xx", "last"}));

  // At the deadline the program goes with what it started; the lines before it were given.
  const fs::path child = dir_ / "child.pid";
  lines.clear();
  pipe = Pipe::Start("/bin/sh -c 'sleep 600 & echo $! > " + child.string() +
                     "; echo started; wait'");
  outcome = pipe->ReadLinesUntil(
      std::chrono::steady_clock::now() + std::chrono::milliseconds(500),
      [&](std::string_view line) { lines.emplace_back(line); }, 100);
  EXPECT_EQ(textOf(outcome), "killed: time limit reached");
  EXPECT_EQ(lines, std::vector<std::string>{"started"});
  EXPECT_TRUE(endsSoon(pidIn(child)));
}

TEST_F(PipeTest, ReadTextWithinLeavesALateProgramRunning) {
  auto pipe = Pipe::Start("/bin/sh -c 'echo done; exit 3'");
  auto result = pipe->ReadTextWithin(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "done\n");
  EXPECT_EQ(textOf(result->error), "exit status 3");
  EXPECT_EQ(pipe->ExitStatus(), 3);
  EXPECT_TRUE(pipe->Started());

  EXPECT_FALSE(Pipe::Start("no-such-program-here")->Started());

  // Still running at the deadline, with its output open or closed: left running, not killed.
  for (const char* redirect : {"", "exec >/dev/null 2>&1; "}) {
    SCOPED_TRACE(redirect);
    const fs::path self = dir_ / "self.pid";
    fs::remove(self);
    auto start = std::chrono::steady_clock::now();
    pipe = Pipe::Start(std::string("/bin/sh -c '") + redirect + "echo $$ > " + self.string() +
                       "; sleep 2'");
    const pid_t pid = pidIn(self);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(pipe->ReadTextWithin(start + std::chrono::milliseconds(300)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(alive(pid));
    pipe.reset();  // its end is collected on a reader of its own
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(alive(pid));
  }
}

TEST_F(PipeTest, EndRunningEndsEveryRunningProgramButOneLeftRunning) {
  const fs::path child = dir_ / "child.pid", kept = dir_ / "kept.pid";
  auto r = testutil::RunInChild([&] {
    auto ended = Pipe::Start("/bin/sh -c 'sleep 600 & echo $! > " + child.string() + "; wait'");
    auto left = Pipe::Start("/bin/sh -c 'echo $$ > " + kept.string() + "; exec sleep 600'");
    left->LeaveRunning();
    if (pidIn(child) <= 0 || pidIn(kept) <= 0) platform::ExitProcess(2);
    EndRunning();
    // Nothing starts after it.
    auto late = Pipe::Start("/bin/true");
    std::cout << late->Started() << std::flush;
    platform::ExitProcess(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0");
  EXPECT_TRUE(endsSoon(pidIn(child)));
  const pid_t survivor = pidIn(kept);
  EXPECT_TRUE(alive(survivor));
  kill(survivor, SIGKILL);
}

}  // namespace
}  // namespace exec
