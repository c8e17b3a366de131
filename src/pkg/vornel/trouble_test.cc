// The runner against trouble that must never hold the command or end the process: a server that
// stops reading or never speaks, a certname that cannot go into call metadata, a command that
// leaves a process holding its output, and descriptors of this process that must not reach the
// command. Each runner call runs in a forked child, as in vornel_test.cc.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/logger/logger.h"
#include "pkg/vornel/internal.h"
#include "testing/child.h"
#include "testing/fake_tavrin.h"
#include "testing/sink_process.h"

namespace vornel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kCert[] = "web01.c42.example";

class SilentTavrin : public testutil::FakeTavrinClient {
 public:
  platform::Status NotifyInstallScriptFailure(const tavrin::InstallScriptFailureInput&) override {
    logger::Info("notified");
    return std::nullopt;
  }
};

struct Timed {
  testutil::ChildResult result;
  double seconds = 0;
};

Timed runRunner(const VornelConfig& config, const std::function<void()>& before = {}) {
  auto start = std::chrono::steady_clock::now();
  Timed t;
  t.result = testutil::RunInChild(
      [&] {
        alarm(90);
        for (const char* name :
             {"grpc_proxy", "https_proxy", "http_proxy", "no_grpc_proxy", "no_proxy"}) {
          unsetenv(name);
        }
        if (before) before();
        SilentTavrin api;
        runCommand(config, api);
      },
      logger::Level::kDebug);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

VornelConfig plain(const std::string& target, const std::string& command,
                   const std::string& cert = kCert) {
  return VornelConfig(target, /*continueOnDisconnect=*/true, {command}, cert, /*noTLS=*/true);
}

std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(getpid()) + "-" + std::to_string(std::rand())))
      .string();
}

// The runner streaming to `target` a command that writes 50 MB in lines and then leaves a mark:
// whether the command ran to its end.
struct Flood {
  Timed timed;
  bool ran = false;
};
Flood runFlood(const std::string& target) {
  std::string marker = tempPath("tavrin-ran");
  Flood f;
  f.timed = runRunner(plain(target,
                            "yes 0123456789012345678901234567890123456789012345678 | "
                            "head -n 1000000; touch " +
                                marker));
  f.ran = std::filesystem::exists(marker);
  std::filesystem::remove(marker);
  return f;
}

std::vector<std::string> stdoutLines(const testutil::SinkCall& call) {
  std::vector<std::string> out;
  for (const auto& l : call.lines) {
    if (l.pipe == "stdout") out.push_back(l.line);
  }
  return out;
}

TEST(RunnerTroubleTest, AServerThatStopsReadingIsDroppedAndTheCommandRunsOn) {
  // The server takes the first line and then reads nothing more; the command writes far more
  // than the connection and the server's buffers hold.
  testutil::LogSink::Options options;
  options.onLine = [](const LogLine&) {
    for (;;) pause();
  };
  testutil::SinkProcess sink(options);
  ASSERT_TRUE(sink.ok());
  auto [t, ran] = runFlood(sink.target());

  EXPECT_EQ(t.result.status, 0);
  EXPECT_TRUE(ran);
  // One record for the whole trouble: the stream is dropped, later lines are not tried.
  ASSERT_THAT(t.result.Messages(), ElementsAre("failed to send"));
  EXPECT_EQ(t.result.records[0]["level"], "DEBUG");
  EXPECT_EQ(t.result.records[0]["error"],
            "rpc error: code = DeadlineExceeded desc = the log-stream server took no line for 5s");
  EXPECT_LT(t.seconds, 40);
}

// A TCP relay on loopback to 127.0.0.1:`port`, in a process of its own, that forwards the first
// `limit` bytes of its one client and then reads nothing more from it, holding the connection:
// the client's socket stops draining, as when the log host vanishes or freezes. What the server
// sends still reaches the client. (A process, not a thread: the runner runs in a forked child,
// and a fork must not meet other threads of the test.)
class StallingRelay {
 public:
  StallingRelay(int port, std::size_t limit) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // little for the kernel to take in on the relay's side
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(listener);
      return;
    }
    port_ = ntohs(addr.sin_port);
    pid_ = fork();
    if (pid_ == 0) {
      relay(listener, port, limit);
      _exit(0);
    }
    close(listener);
  }
  ~StallingRelay() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static void relay(int listener, int port, std::size_t limit) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    std::size_t forwarded = 0;
    char buf[16384];
    for (;;) {
      const bool readClient = forwarded < limit;
      pollfd fds[2] = {{server, POLLIN, 0}, {client, POLLIN, 0}};
      if (poll(fds, readClient ? 2 : 1, -1) < 0) return;
      if (fds[0].revents != 0) {
        ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0 || write(client, buf, n) != n) return;
      }
      if (readClient && fds[1].revents != 0) {
        ssize_t n = read(client, buf, std::min(sizeof buf, limit - forwarded));
        if (n <= 0 || write(server, buf, n) != n) return;
        forwarded += n;
      }
    }
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(RunnerTroubleTest, AConnectionThatStopsDrainingIsGivenUpAndTheCommandRunsOn) {
  // The server itself is healthy; between it and the runner the connection stops taking bytes
  // after 8 KiB, while the command writes 50 MB.
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  const std::string sinkTarget = sink.target();
  StallingRelay relay(std::stoi(sinkTarget.substr(sinkTarget.rfind(':') + 1)), 8192);
  auto [t, ran] = runFlood(relay.target());

  EXPECT_EQ(t.result.status, 0);
  EXPECT_TRUE(ran);
  ASSERT_THAT(t.result.Messages(), ElementsAre("failed to send"));
  EXPECT_EQ(t.result.records[0]["error"],
            "rpc error: code = DeadlineExceeded desc = the log-stream server took no line for 5s");
  EXPECT_LT(t.seconds, 40);
}

TEST(RunnerTroubleTest, AServerThatNeverSpeaksCostsTheConnectBoundOnly) {
  // It accepts the connection and then says nothing, so the TLS handshake never ends.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  VornelConfig config(target, true, {"echo one"}, kCert, /*noTLS=*/false);
  Timed t = runRunner(config);
  close(listener);

  EXPECT_EQ(t.result.status, 0);
  ASSERT_THAT(t.result.Messages(), ElementsAre("failed to initialize log stream"));
  EXPECT_THAT(t.result.records[0]["error"].get<std::string>(),
              StartsWith("rpc error: code = DeadlineExceeded desc = "));
  EXPECT_LT(t.seconds, 15);
}

TEST(RunnerTroubleTest, ACertnameThatIsNoHeaderValueSkipsTheStreamOnly) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  for (const std::string cert : {"w\xc3\xa9"
                                 "b01.c1234",
                                 "web01\n.c1234", "web01\r.c1234", "web01\x7f.c1234"}) {
    SCOPED_TRACE(cert);
    std::string marker = tempPath("tavrin-ran");
    Timed t = runRunner(plain(sink.target(), "touch " + marker, cert));
    bool ran = std::filesystem::exists(marker);
    std::filesystem::remove(marker);
    EXPECT_EQ(t.result.status, 0);
    EXPECT_TRUE(ran);
    ASSERT_THAT(t.result.Messages(), ElementsAre("invalid certname for the log stream"));
    EXPECT_EQ(t.result.records[0]["level"], "ERROR");
    EXPECT_EQ(t.result.records[0]["certname"], cert);
  }
  EXPECT_THAT(sink.Calls(), IsEmpty());

  // Every printable ASCII character goes through.
  std::string printable;
  for (char c = 0x20; c < 0x7f; ++c) printable += c;
  Timed t = runRunner(plain(sink.target(), "echo ok", printable));
  EXPECT_EQ(t.result.status, 0);
  EXPECT_THAT(t.result.Messages(), IsEmpty());
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].certs, ElementsAre(printable));
}

TEST(RunnerTroubleTest, TheCommandGetsNoDescriptorButItsOwnThree) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  // The runner's process holds a descriptor open across exec, as a library might leave one; ls
  // lists the descriptors of the shell that the runner started.
  Timed t = runRunner(plain(sink.target(), "ls /proc/$$/fd; true"), [] {
    int fd = open("/dev/null", O_RDONLY);  // no close-on-exec
    if (dup2(fd, 42) < 0) std::abort();
  });
  EXPECT_EQ(t.result.status, 0);
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(stdoutLines(calls[0]), ElementsAre("0", "1", "2"));
}

TEST(RunnerTroubleTest, ADaemonHoldingTheOutputDoesNotHoldTheCall) {
  testutil::SinkProcess sink;
  ASSERT_TRUE(sink.ok());
  std::string pidFile = tempPath("tavrin-daemon");
  Timed t = runRunner(
      plain(sink.target(), "sleep 600 & echo $! > " + pidFile + "; echo started; exit 0"));
  pid_t daemon = 0;
  std::ifstream(pidFile) >> daemon;
  std::filesystem::remove(pidFile);
  bool daemonAlive = daemon > 0 && kill(daemon, 0) == 0;
  if (daemon > 0) kill(daemon, SIGKILL);

  EXPECT_EQ(t.result.status, 0);
  EXPECT_THAT(t.result.Messages(), IsEmpty());
  EXPECT_TRUE(daemonAlive);
  EXPECT_LT(t.seconds, 15);
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(stdoutLines(calls[0]), ElementsAre("started"));
}

TEST(RunnerTargetTest, HostPortSplittingAndTheProxyRules) {
  struct Split {
    std::string target;
    std::optional<std::pair<std::string, std::string>> hostPort;
  };
  const Split splits[] = {
      {"api.tavrin.example:443", std::make_pair("api.tavrin.example", "443")},
      {"127.0.0.1:50051", std::make_pair("127.0.0.1", "50051")},
      {"[::1]:443", std::make_pair("::1", "443")},
      {"ipv4:not-an-address", std::nullopt},
      {"dns:///api:443", std::nullopt},
      {"::1:443", std::nullopt},
      {"api:", std::nullopt},
      {"api:44x", std::nullopt},
      {":443", std::nullopt},
  };
  for (const Split& s : splits) {
    EXPECT_EQ(splitHostPort(s.target), s.hostPort) << s.target;
  }

  struct Env {
    std::vector<std::pair<const char*, const char*>> vars;
    std::string proxy;  // "userinfo@host:port" as found; empty: no proxy
  };
  const Env cases[] = {
      {{}, ""},
      {{{"https_proxy", "http://proxy.lan:3128"}}, "proxy.lan:3128"},
      {{{"http_proxy", "http://u:p@10.0.0.1:8080/"}}, "u:p@10.0.0.1:8080"},
      {{{"grpc_proxy", "http://first:1"}, {"https_proxy", "http://second:2"}}, "first:1"},
      {{{"grpc_proxy", ""}, {"https_proxy", "http://second:2"}}, ""},
      {{{"https_proxy", "https://proxy.lan:3128"}}, ""},
      {{{"https_proxy", "http://[::1]:3128"}}, "::1:3128"},
      {{{"https_proxy", "http://proxy.lan"}}, "proxy.lan:"},
      {{{"https_proxy", "http://proxy.lan:3128"}, {"no_proxy", "other, .Tavrin.Example "}}, ""},
      {{{"https_proxy", "http://proxy.lan:3128"}, {"no_proxy", "other.example"}}, "proxy.lan:3128"},
      {{{"https_proxy", "http://proxy.lan:3128"},
        {"no_grpc_proxy", "other.example"},
        {"no_proxy", "tavrin.example"}},
       "proxy.lan:3128"},
  };
  for (const Env& c : cases) {
    for (const char* name :
         {"grpc_proxy", "https_proxy", "http_proxy", "no_grpc_proxy", "no_proxy"}) {
      unsetenv(name);
    }
    std::string trace;
    for (const auto& [name, value] : c.vars) {
      setenv(name, value, 1);
      trace += std::string(name) + "=" + value + " ";
    }
    std::optional<Proxy> proxy = proxyFor("api.tavrin.example");
    std::string found;
    if (proxy) {
      found =
          (proxy->userinfo.empty() ? "" : proxy->userinfo + "@") + proxy->host + ":" + proxy->port;
    }
    EXPECT_EQ(found, c.proxy) << trace;
  }
  for (const char* name :
       {"grpc_proxy", "https_proxy", "http_proxy", "no_grpc_proxy", "no_proxy"}) {
    unsetenv(name);
  }
}

}  // namespace
}  // namespace vornel
