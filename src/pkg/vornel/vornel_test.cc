// Component tests of the runner against a real gRPC log-stream server on the loopback interface.
// Every runner call happens in a forked child (RunInChild), and the server in another
// (SinkProcess), so this process never starts the gRPC library and can keep forking.

#include "testing/fake_tavrin.h"
#include "pkg/vornel/vornel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/logger/logger.h"
#include "pkg/vornel/internal.h"
#include "testing/child.h"
#include "testing/sink_process.h"

namespace vornel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// `plain()` puts this into each config; tests expect it back as the call's metadata and in the
// notification record.
constexpr char kCert[] = "web01.c42.example";

// Notifications show up as a record, so that tests see where they come among the runner's own.
class FakeTavrin : public testutil::FakeTavrinClient {
 public:
  platform::Status NotifyInstallScriptFailure(
      const tavrin::InstallScriptFailureInput& input) override {
    logger::Info("notified", {{"certname", input.Certname}});
    // An empty status means success. The runner ignores what this returns, so only the record
    // shows that the call happened.
    return std::nullopt;
  }
};

// Proxy settings of the test environment must not reach the runner.
void clearProxyEnv() {
  // The exemption lists go too: a leftover `no_proxy` could exempt the loopback host and keep a
  // test's own proxy from being used.
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY",
                           "no_grpc_proxy", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

// Runs one runner call in a child at debug level; `before` and `after` run in the child around
// it. A child that hangs is ended by SIGALRM and reports status -1.
testutil::ChildResult runRunner(const VornelConfig& config, const std::string& shell = kShell,
                                const std::function<void()>& before = {},
                                const std::function<void()>& after = {}) {
  // The runner ends its process with status 1 when a command fails or cannot start, so it must run
  // in a process of its own; the test then reads that status as `result.status`.
  return testutil::RunInChild(
      [&] {
        alarm(60);
        clearProxyEnv();
        // This comes after the proxy settings are cleared, so a proxy that a test sets in `before`
        // survives, and ahead of the runner, which then sees the changed environment and
        // descriptors.
        if (before) before();
        FakeTavrin api;
        runCommand(config, api, shell);
        // Reached only when the runner returns. After a failed command or a failed start the
        // process has already ended, and `after` does not run.
        if (after) after();
      },
      logger::Level::kDebug);
}

// The config most tests use: no TLS, because the sink speaks plain HTTP/2, and a client that
// cannot be created does not stop the command.
VornelConfig plain(const std::string& target, std::vector<std::string> words) {
  return VornelConfig(target, /*continueOnDisconnect=*/true, std::move(words), kCert,
                      /*noTLS=*/true);
}

// Keeps the order in which the lines of one pipe arrived. Two reader threads feed the runner's
// queue, so the order between stdout and stderr is not fixed and tests compare each pipe by
// itself.
std::vector<std::string> linesOf(const testutil::SinkCall& call, const std::string& pipe) {
  std::vector<std::string> out;
  for (const auto& l : call.lines) {
    if (l.pipe == pipe) out.push_back(l.line);
  }
  return out;
}

// Only makes up a name and creates nothing, so a test can take the file's existence as a signal.
// The process id separates test processes running at once, the random number separates calls
// within one process.
std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(getpid()) + "-" + std::to_string(std::rand())))
      .string();
}

// A sink that ends every call with `status`.
testutil::LogSink::Options endingWith(grpc::Status status) {
  testutil::LogSink::Options options;
  options.closeStatus = std::move(status);
  return options;
}

// A loopback port where nothing listens: the socket is bound but never listens, so connecting is
// refused for as long as this object lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still 0, so the kernel picks a free one; `getsockname` then reads back
    // which one it was.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(RunnerTest, SendsOneLineFromStdoutWithTheCertname) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  // Whole seconds, taken on both sides of the run. The line's time stamp may equal either bound
  // when everything happens within one second, so the checks below include both ends.
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto result = runRunner(plain(sink.target(), {"echo lock file not found"}));
  auto after = static_cast<std::uint64_t>(std::time(nullptr));

  EXPECT_EQ(result.status, 0);
  // The command's output goes into the runner's pipes only; nothing of it may appear on the
  // runner's own standard output.
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.Messages(), IsEmpty());
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].certs, ElementsAre(kCert));
  ASSERT_EQ(calls[0].lines.size(), 1u);
  EXPECT_EQ(calls[0].lines[0].line, "lock file not found");
  EXPECT_EQ(calls[0].lines[0].pipe, "stdout");
  EXPECT_GE(calls[0].lines[0].timestamp, before);
  EXPECT_LE(calls[0].lines[0].timestamp, after);
}

TEST(RunnerTest, LinesReachTheServerWhileTheCommandStillRuns) {
  // The server marks the arrival of "two"; the command waits for that mark before it goes on, so
  // it says "seen" only if its lines were streamed at once and not held back until the end.
  std::string marker = tempPath("tavrin-arrived");
  testutil::LogSink::Options options;
  // Runs in the sink's process, while the command runs in a child of the runner's process. They
  // share no memory, so a file serves as the signal; only its existence matters, and it is closed
  // as soon as it is created.
  options.onLine = [marker](const LogLine& line) {
    if (line.line() == "two") close(open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  };
  testutil::SinkProcess sink(options);
  ASSERT_TRUE(sink.ok());
  // The loop waits at most 200 times 0.05 s, about 10 s, well inside the child's 60 s alarm. Lines
  // held back until the end therefore give "late" and a failed comparison instead of a hang. The
  // marker is tested again after the loop because the loop can end with or without it.
  auto result =
      runRunner(plain(sink.target(), {"printf 'one\\ntwo\\n'; for i in $(seq 200); do [ -e " +
                                      marker + " ] && break; sleep 0.05; done; [ -e " + marker +
                                      " ] && echo seen || echo late"}));
  std::filesystem::remove(marker);
  EXPECT_EQ(result.status, 0);
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(linesOf(calls[0], "stdout"), ElementsAre("one", "two", "seen"));
}

TEST(RunnerTest, JoinsTheWordsWithOneSpaceForTheShell) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  // Joined with one space the quotes hold "1 2" together; the shell then splits the rest again.
  auto result = runRunner(plain(sink.target(), {"printf", "'<%s>\\n'", "'1", "2'", "a  b"}));
  EXPECT_EQ(result.status, 0);
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The shell's `printf` repeats its format for each remaining argument, so the arguments "1 2",
  // "a" and "b" give three lines. The two spaces inside "a  b" are unquoted and merely separate
  // arguments.
  EXPECT_THAT(linesOf(calls[0], "stdout"), ElementsAre("<1 2>", "<a>", "<b>"));
}

TEST(RunnerTest, SplitsLinesAndOpensTheStreamEvenWithoutOutput) {
  struct Case {
    std::string command;
    std::vector<std::string> stdoutLines;
    std::vector<std::string> stderrLines;
  };
  // In order: a carriage return before the newline is dropped, an empty line still counts as a
  // line, a silent command sends no line, a last line needs no newline, and each pipe keeps its
  // own name.
  const Case cases[] = {
      {"printf 'one\\r\\ntwo\\r\\n'", {"one", "two"}, {}},
      {"printf '\\n\\n'", {"", ""}, {}},
      {"true", {}, {}},
      {"printf 'first\\nunended'", {"first", "unended"}, {}},
      {"echo out; echo err >&2", {"out"}, {"err"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh sink for each case, so that `calls[0]` belongs to this command and a count of 1
    // shows that even `true` opened its stream.
    testutil::SinkProcess sink;
    ASSERT_TRUE(sink.ok());
    auto result = runRunner(plain(sink.target(), {c.command}));
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.Messages(), IsEmpty());
    auto calls = sink.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(linesOf(calls[0], "stdout"), c.stdoutLines);
    EXPECT_EQ(linesOf(calls[0], "stderr"), c.stderrLines);
    // The total would reveal a line sent under some other pipe name, which the two filtered lists
    // above would miss.
    EXPECT_EQ(calls[0].lines.size(), c.stdoutLines.size() + c.stderrLines.size());
  }
}

TEST(RunnerTest, SendsTheLongestLinesWhole) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  // Each line has 65535 bytes before its newline or the end of output. For the b line that is
  // 65534 letters plus the carriage return, which counts towards the length though it is not sent.
  // The c line reaches the length without a newline. `tr` turns the zero bytes into letters.
  auto result =
      runRunner(plain(sink.target(), {"head -c 65535 /dev/zero | tr '\\0' a; echo;"
                                      "head -c 65534 /dev/zero | tr '\\0' b; printf '\\r\\n';"
                                      "head -c 65535 /dev/zero | tr '\\0' c >&2"}));
  EXPECT_EQ(result.status, 0);
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(linesOf(calls[0], "stdout"),
            (std::vector<std::string>{std::string(65535, 'a'), std::string(65534, 'b')}));
  EXPECT_EQ(linesOf(calls[0], "stderr"), std::vector<std::string>{std::string(65535, 'c')});
}

TEST(RunnerTest, AnOverlongLineStopsOnlyItsPipeAndNeverBlocksTheCommand) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  // After the over-long line the command writes far more than a pipe holds to the same pipe, and
  // only then its last line to the other one.
  auto result =
      runRunner(plain(sink.target(), {"echo err-before >&2;"
                                      "head -c 65536 /dev/zero | tr '\\0' x; echo; echo out-after;"
                                      "head -c 1000000 /dev/zero; echo; echo out-last;"
                                      "echo err-after >&2"}));
  // The million bytes are far more than a pipe buffers. If the reader stopped draining stdout
  // after the long line, `head` would block, "err-after" would never be written and the alarm
  // would end the child with status -1.
  EXPECT_EQ(result.status, 0) << "the command did not end";
  EXPECT_THAT(result.Messages(), IsEmpty());
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The x line has 65536 bytes, one more than the longest line that is sent. It is dropped
  // together with what follows on its pipe, so "out-after" and "out-last" do not arrive either.
  EXPECT_THAT(linesOf(calls[0], "stdout"), IsEmpty());
  EXPECT_THAT(linesOf(calls[0], "stderr"), ElementsAre("err-before", "err-after"));
}

TEST(RunnerTest, InvalidUtf8IsReplacedAndLaterLinesArrive) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  auto result = runRunner(
      plain(sink.target(),
            {"printf 'ok\\n\\xff\\xfe end\\n\\xc3\\n'; printf 'caf\\xc3\\xa9 \\xe2\\x82\\n' >&2;"
             "sleep 0.1; echo after; echo after-err >&2"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.Messages(), IsEmpty());
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Each bad byte becomes one U+FFFD: ff fe gives two, and a lone c3 cut off by the newline gives
  // one. "after" shows that the stream outlives the replacement.
  EXPECT_THAT(linesOf(calls[0], "stdout"),
              ElementsAre("ok", "\uFFFD\uFFFD end", "\uFFFD", "after"));
  // The valid pair c3 a9 passes unchanged as one character. e2 82 begins a three-byte character
  // that never ends, and it counts as two bad bytes, not as one broken sequence.
  EXPECT_THAT(linesOf(calls[0], "stderr"), ElementsAre("caf\u00e9 \uFFFD\uFFFD", "after-err"));
}

TEST(RunnerTest, UnreachableServerDiscardsTheLinesButRunsTheCommand) {
  RefusingPort nowhere;
  std::string marker = tempPath("tavrin-ran");
  // No server can report anything here, so the file made by `touch` is the only proof that the
  // command ran.
  auto result = runRunner(plain(nowhere.target(), {"echo lost; touch " + marker}));
  bool ran = std::filesystem::exists(marker);
  std::filesystem::remove(marker);

  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(ran);
  // One record covers the whole call; the discarded line adds none. The assertion also stops the
  // test before `records[0]` is read from an empty list.
  ASSERT_THAT(result.Messages(), ElementsAre("failed to initialize log stream"));
  EXPECT_EQ(result.records[0]["level"], "DEBUG");
  EXPECT_THAT(result.records[0]["error"].get<std::string>(),
              StartsWith("rpc error: code = Unavailable desc = "));
}

TEST(RunnerTest, ErrorStatusOnCloseIsOnlyADebugRecord) {
  testutil::SinkProcess sink(
      endingWith(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "node unknown")));
  ASSERT_TRUE(sink.ok());
  // The sink accepts the line and gives its error status only when the call ends, so the trouble
  // appears at the close and not at the send, and the line still counts as received.
  auto result = runRunner(plain(sink.target(), {"echo one"}));
  EXPECT_EQ(result.status, 0);
  ASSERT_THAT(result.Messages(), ElementsAre("failed to close log stream"));
  EXPECT_EQ(result.records[0]["level"], "DEBUG");
  EXPECT_EQ(result.records[0]["error"], "rpc error: code = PermissionDenied desc = node unknown");
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(linesOf(calls[0], "stdout"), ElementsAre("one"));
}

TEST(RunnerTest, ALostServerChangesNothingButDebugRecords) {
  testutil::LogSink::Options options;
  // `_exit` ends the sink process at once without finishing the call, so the client sees a broken
  // connection and not a status from the server.
  options.onLine = [](const LogLine&) { _exit(0); };  // the server dies with the first line
  testutil::SinkProcess sink(options);
  ASSERT_TRUE(sink.ok());
  std::string marker = tempPath("tavrin-ran");
  // The pauses give the library time to notice the lost connection between two lines, so that
  // later sends have a chance to fail.
  auto result = runRunner(plain(sink.target(), {"echo first; sleep 0.3; echo second; sleep 0.3;"
                                                "echo third; sleep 0.3; echo last; touch " +
                                                marker}));
  bool ran = std::filesystem::exists(marker);
  std::filesystem::remove(marker);

  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(ran);
  // Whether a send fails depends on when the library notices the lost connection (the lines can
  // all be taken before it does); the close reports the cause in any case.
  std::vector<std::string> messages = result.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "failed to close log stream");
  EXPECT_THAT(result.records.back()["error"].get<std::string>(),
              StartsWith("rpc error: code = Unavailable desc = "));
  // Covers the records before the final close record. Written as `i + 1 < size`, it does nothing
  // when the close record is the only one.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i], "failed to send");
    EXPECT_EQ(result.records[i]["error"], "EOF");
    EXPECT_THAT(result.records[i]["log_line"].get<std::string>(), HasSubstr("pipe: \"stdout\""));
  }
  // Once a send has failed, later lines are still tried and fail as well, so the record just
  // before the close must be about "last". With three records that is index 1.
  if (messages.size() > 1) {
    EXPECT_THAT(result.records[messages.size() - 2]["log_line"].get<std::string>(),
                HasSubstr("line: \"last\""));
  }
  for (const auto& r : result.records) EXPECT_EQ(r["level"], "DEBUG");
}

TEST(RunnerTest, FailedCommandsEndTheProcessUnlessAgentSuccess) {
  struct Case {
    std::string command;
    int status;
    std::string error;  // of "command execution failed"; empty when the call returns
  };
  // The match is on the command's text, so an `echo` that mentions the agent is enough. Exit
  // status 2 is then accepted, while the same status from another command is a failure. A shell
  // killed by a signal has exit code -1, which is no success code, so the agent text does not help
  // it. The process ends with status 1 whatever the command's own code was, even 255.
  const Case cases[] = {
      {"echo puppet agent run; exit 2", 0, ""},
      {"echo puppet agent run; exit 0", 0, ""},
      {"echo puppet agent run; exit 1", 1, "exit status 1"},
      {"echo other; exit 2", 1, "exit status 2"},
      {"echo other; exit 255", 1, "exit status 255"},
      {"echo puppet agent run; kill -KILL $$", 1, "signal: killed"},
      {"kill -TERM $$", 1, "signal: terminated"},
  };
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = runRunner(plain(sink.target(), {c.command}));
    EXPECT_EQ(result.status, c.status);
    if (c.error.empty()) {
      EXPECT_THAT(result.Messages(), IsEmpty());
      continue;
    }
    // The record comes first, then the notification.
    ASSERT_THAT(result.Messages(), ElementsAre("command execution failed", "notified"));
    EXPECT_EQ(result.records[0]["level"], "DEBUG");
    EXPECT_EQ(result.records[0]["command"], c.command);
    EXPECT_EQ(result.records[0]["error"], c.error);
    EXPECT_EQ(result.records[1]["certname"], kCert);
  }
}

TEST(RunnerTest, ACommandThatCannotStartNotifiesThenEndsTheProcess) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  // The shell itself does not exist, so the spawn fails. A program that a working shell cannot
  // find would be different: the shell starts, exits with 127 and is handled as a failed command.
  auto result = runRunner(plain(sink.target(), {"echo never"}), "/nonexistent/bash");
  EXPECT_EQ(result.status, 1);
  // The notification comes first, then the record.
  ASSERT_THAT(result.Messages(), ElementsAre("notified", "failed to start command"));
  EXPECT_EQ(result.records[0]["certname"], kCert);
  EXPECT_EQ(result.records[1]["level"], "ERROR");
  EXPECT_EQ(result.records[1]["error"], "fork/exec /nonexistent/bash: no such file or directory");
}

TEST(RunnerTest, AClientThatCannotBeCreatedEndsTheProcessOnlyWhenAsked) {
  for (bool continueOnDisconnect : {true, false}) {
    SCOPED_TRACE(continueOnDisconnect);
    std::string marker = tempPath("tavrin-ran");
    // The `ipv4:` scheme is known but the address after it cannot be parsed, so creating the
    // client fails before any connection is tried. A refused port fails later, when the stream is
    // opened.
    VornelConfig config("ipv4:not-an-address", continueOnDisconnect, {"touch " + marker}, kCert,
                        /*noTLS=*/true);
    auto result = runRunner(config);
    bool ran = std::filesystem::exists(marker);
    std::filesystem::remove(marker);

    // With no record at all this compares an empty text and fails normally, instead of reading
    // `records[0]` from an empty list.
    EXPECT_EQ(result.records.empty() ? "" : result.records[0].value("error", ""),
              "invalid target \"ipv4:not-an-address\"");
    if (continueOnDisconnect) {
      EXPECT_EQ(result.status, 0);
      EXPECT_TRUE(ran);
      EXPECT_THAT(result.Messages(), ElementsAre("failed to connect to vornel server"));
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(ran);
      EXPECT_THAT(result.Messages(),
                  ElementsAre("failed to connect to vornel server",
                              "ContinueOnDisconnect is set to false so quitting without executing "
                              "command"));
    }
  }
}

TEST(RunnerTest, LibrariesWriteNothingOnStandardError) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  std::string errFile = tempPath("tavrin-stderr");
  // TLS against a plain server fails the handshake, which the gRPC library reports at error
  // level; with its most verbose settings it would report much more.
  VornelConfig config(sink.target(), true, {"printf 'caf\\xe9\\n'"}, kCert, /*noTLS=*/false);
  auto result = runRunner(
      config, kShell,
      [&] {
        // Set before the runner first uses the gRPC library in this child, because the library
        // reads these variables when it starts.
        setenv("GRPC_VERBOSITY", "DEBUG", 1);
        setenv("GRPC_TRACE", "all", 1);
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // From here on, whatever the child writes to standard error lands in the file, output from
        // library threads included.
        dup2(fd, STDERR_FILENO);
        close(fd);
      },
      [] {});
  std::ifstream in(errFile);
  std::stringstream err;
  err << in.rdbuf();
  std::filesystem::remove(errFile);

  EXPECT_EQ(result.status, 0);
  // The runner did write a debug record in this run, so an empty file also shows that its records
  // do not go to standard error.
  EXPECT_EQ(err.str(), "");
  // The failed handshake shows up when the stream is opened; creating the TLS client succeeds.
  EXPECT_THAT(result.Messages(), ElementsAre("failed to initialize log stream"));
  EXPECT_TRUE(sink.Calls().empty());
}

// The number of this process's TCP connections to the loopback port, from /proc.
int connectionsTo(int port) {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // The link reads like "socket:[12345]". The prefix has 8 characters and the bracket at the end
    // is one more, so 14 - 9 = 5 characters from position 8 give "12345". An entry whose link
    // cannot be read is skipped.
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(tcp, line);
  int count = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, rem, state, queues, timer, retr, uid, timeout, inode;
    fields >> sl >> local >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // The table lists the sockets of the whole network namespace, so the inode must be one of this
    // process's own descriptors. State 01 means established; a connection that is already closing
    // does not count.
    if (rem == remote && state == "01" && inodes.count(inode) > 0) ++count;
  }
  return count;
}

TEST(RunnerTest, ClosesTheConnectionWhenItReturns) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  auto result = runRunner(
      plain(sink.target(), {"echo one"}), kShell,
      [&] {
        // The probe sees a connection of this process while it is open.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(sink.port()));
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Shows that the helper can find such a connection. Without this, a helper that finds
        // nothing would also report `after=0`. The probe is closed before the runner starts and
        // makes no call on the sink.
        std::printf("probe=%d ", connectionsTo(sink.port()));
        close(fd);
      },
      [&] {
        // Closing may finish on a library thread just after the call returned.
        int open = connectionsTo(sink.port());
        // Waits at most 100 times 20 ms, about 2 s. A connection that stays open longer is printed
        // as a count above 0 and fails the comparison in the parent.
        for (int i = 0; i < 100 && open > 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          open = connectionsTo(sink.port());
        }
        std::printf("after=%d", open);
      });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "probe=1 after=0");
  EXPECT_EQ(sink.Calls().size(), 1u);
}

// A CONNECT proxy for one tunnel, serving on a thread of the child that runs the runner. It prints
// the request line to standard output and splices the tunnel to the loopback port asked for.
class ConnectProxy {
 public:
  ConnectProxy() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Listening begins in the constructor, so the port is known and connections queue up even
    // before the serving thread accepts them.
    listen(listen_, 4);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // Serves in the background until the process ends.
  void Start() {
    // The detached thread keeps using this object, so the object must not be destroyed while the
    // process runs.
    std::thread([this] { serve(); }).detach();
  }

 private:
  void serve() {
    int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[16384];
    // The request head may arrive in several pieces, so it is collected until the blank line that
    // ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string requestLine = head.substr(0, head.find("\r\n"));
    std::printf("%s\n", requestLine.c_str());
    // Flushed here because nothing waits for the detached thread.
    std::fflush(stdout);
    int port = 0;
    if (std::sscanf(requestLine.c_str(), "CONNECT 127.0.0.1:%d ", &port) != 1) return;
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The length leaves out the string's terminating zero byte, which the client would otherwise
    // take for the first byte of the tunnel.
    if (write(client, ok, sizeof ok - 1) < 0) return;
    // Bytes read beyond the blank line already belong to the tunnel and must reach the server
    // first. The 4 skips the blank line's own characters.
    std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!early.empty() && write(upstream, early.data(), early.size()) < 0) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors count as events too; the read below then returns 0 or less, which
        // closes both sides.
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // What is read from one side goes to the other: index 0 writes to 1 and index 1 to 0. A
        // short write also ends the tunnel, since going on would lose bytes.
        if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) {
          close(client);
          close(upstream);
          return;
        }
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
};

TEST(RunnerTest, GoesThroughAnHttpsProxyFromTheEnvironment) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  auto result = runRunner(plain(sink.target(), {"echo via proxy"}), kShell, [&] {
    // Created inside the child, because a fork copies only the calling thread and a proxy started
    // in the parent would not be serving here.
    auto* proxy = new ConnectProxy();  // lives until the child ends
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy->port())).c_str(), 1);
    proxy->Start();
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.Messages(), IsEmpty());
  EXPECT_THAT(result.out, StartsWith("CONNECT " + sink.target() + " HTTP/1.1\n"));
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(linesOf(calls[0], "stdout"), ElementsAre("via proxy"));
}

TEST(RunnerAgentExitCodes, OnlyAgentCommandsWithSuccessCodesAreIgnored) {
  struct Case {
    std::vector<std::string> words;
    int exitCode;
    bool ignore;
  };
  // The search needs the exact text "puppet agent" in the joined words: two spaces, no space or
  // capitals do not match, and no words give an empty text. With a match, 0 and 2 are ignored,
  // while 1, 4 and -1, the code for a signal or an unknown end, are not.
  const Case cases[] = {
      {{"puppet agent -t --noop --detailed-exitcodes"}, 0, true},
      {{"puppet agent -t --noop --detailed-exitcodes"}, 2, true},
      {{"puppet agent -t --noop --detailed-exitcodes"}, 1, false},
      {{"puppet agent -t --noop --detailed-exitcodes"}, 4, false},
      {{"puppet agent -t --noop --detailed-exitcodes"}, -1, false},
      {{"puppet", "agent", "--enable"}, 2, true},  // the words are joined before the search
      {{"/opt/puppetlabs/bin/puppet agent --enable"}, 0, true},
      {{"puppet  agent"}, 0, false},
      {{"puppetagent"}, 2, false},
      {{"Puppet Agent"}, 2, false},
      {{"echo lock file not found"}, 0, false},
      {{"echo lock file not found"}, 2, false},
      {{}, 0, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The brackets keep the word boundaries visible in a failure message: two words print as
    // "[puppet][agent]", one word as "[puppet agent]".
    for (const auto& w : c.words) joined += "[" + w + "]";
    EXPECT_EQ(shouldIgnorePuppetAgentError(c.words, c.exitCode), c.ignore)
        << joined << " exit " << c.exitCode;
  }
}

}  // namespace
}  // namespace vornel
