// The resolver in a network namespace of its own, where /etc/hosts and /etc/resolv.conf are test
// files and the DNS servers are UDP sockets of the test: one that counts queries and answers
// none, one that answers every A query with one address.

#include "platform/resolve/resolve.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "testing/child.h"
#include "testing/netns.h"
#include "testing/scratch.h"

namespace resolve {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ResolveLiteralTest, AddressLiteralsNeedNoLookup) {
  struct Case {
    std::string host;
    std::optional<std::string> text;
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"[2001:DB8::0:1]", "2001:db8::1", true},
      {"[127.0.0.1]", std::nullopt, false},
      {"1.2.3", std::nullopt, false},
      {"api.tavrin.example", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<Address> a = ParseLiteral(c.host);
    ASSERT_EQ(a.has_value(), c.text.has_value()) << c.host;
    if (!a) continue;
    EXPECT_EQ(a->text, *c.text) << c.host;
    EXPECT_EQ(a->ipv6, c.ipv6) << c.host;
  }
  auto past = Clock::now() - std::chrono::seconds(1);  // literals do not look at the deadline
  auto r = Resolve("192.0.2.7", past);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].text, "192.0.2.7");
}

// A UDP socket bound to ADDRESS:53, or -1.
int dnsSocket(const char* address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, address, &addr.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// A DNS server on 127.0.0.1:53 that reads queries and never answers, counting them.
class SilentDns {
 public:
  bool Start() {
    fd_ = dnsSocket("127.0.0.1");
    if (fd_ < 0) return false;
    std::thread([this] {
      char buf[1500];
      for (;;) {
        if (recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
      }
    }).detach();
    return true;
  }
  int queries() const { return queries_.load(); }

 private:
  int fd_ = -1;
  std::atomic<int> queries_{0};
};

// A DNS server on ADDRESS:53 that answers every A query with 10.9.8.7 and any other query with
// no records.
class AnsweringDns {
 public:
  bool Start(const char* address) {
    fd_ = dnsSocket(address);
    if (fd_ < 0) return false;
    std::thread([this] {
      unsigned char q[512];
      for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 17) continue;
        std::size_t end = 12;
        while (end < static_cast<std::size_t>(n) && q[end] != 0) end += q[end] + 1;
        if (end + 5 > static_cast<std::size_t>(n)) continue;
        const bool a = q[end + 1] == 0 && q[end + 2] == 1;
        std::string r(reinterpret_cast<char*>(q), end + 5);  // header and question
        r[2] = static_cast<char>(0x81);                      // a response, recursion desired
        r[3] = static_cast<char>(0x80);                      // recursion available, NOERROR
        r[6] = 0;
        r[7] = a ? 1 : 0;  // answers
        r[8] = r[9] = r[10] = r[11] = 0;
        if (a) {
          // The question's name, type A, class IN, TTL 60, four bytes of address.
          const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 8, 7};
          r.append(reinterpret_cast<const char*>(rr), sizeof rr);
        }
        ++answered_;
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
      }
    }).detach();
    return true;
  }
  int answered() const { return answered_.load(); }

 private:
  int fd_ = -1;
  std::atomic<int> answered_{0};
};

// Runs `body` in a forked child inside a network namespace whose /etc/hosts and /etc/resolv.conf
// hold the given texts; what it prints is the result's output.
testutil::ChildResult InDnsSandbox(const std::string& hosts, const std::string& resolvConf,
                                   const std::function<void()>& body) {
  testutil::ScratchDir scratch;
  testutil::WriteTextFile(scratch.Path("hosts"), hosts);
  testutil::WriteTextFile(scratch.Path("resolv.conf"), resolvConf);
  testutil::NetSandbox box{
      {{scratch.Path("hosts"), "/etc/hosts"}, {scratch.Path("resolv.conf"), "/etc/resolv.conf"}},
      {}};
  return testutil::RunInChild([&] {
    if (auto err = testutil::EnterNetSandbox(box)) {
      std::printf("sandbox: %s\n", err->c_str());
      return;
    }
    body();
  });
}

TEST(ResolveTest, ServerPolicyFromResolvConfAndEnvironment) {
  struct Case {
    const char* conf;
    const char* env;
    int servers;
    std::optional<int> timeout;
    std::optional<int> attempts;
    bool rotate;
  };
  const Case cases[] = {
      {"", nullptr, 0, {}, {}, false},
      {"nameserver 1.0.0.1\nnameserver\t1.0.0.2\n# nameserver 1.0.0.3\nnameservers x\n",
       nullptr,
       2,
       {},
       {},
       false},
      {"options timeout:3 attempts:4 rotate ndots:2\n", nullptr, 0, 3, 4, true},
      {"options timeout:99 attempts:9\noptions timeout:0\n", nullptr, 0, 1, 5, false},
      {"options timeout:x attempts: rotate; timeout:7\n", nullptr, 0, {}, {}, true},
      {"options timeout:3\n", "timeout:2 attempts:1", 0, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    ServerPolicy p = ParseServerPolicy(c.conf, c.env);
    EXPECT_EQ(p.servers, c.servers);
    EXPECT_EQ(p.timeoutSeconds, c.timeout);
    EXPECT_EQ(p.attempts, c.attempts);
    EXPECT_EQ(p.rotate, c.rotate);
  }

  using ms = std::chrono::milliseconds;
  ServerPolicy two{2, std::nullopt, std::nullopt, false};
  EXPECT_EQ(ServerTimeout(two, ms(5000)), ms(1000));  // the default
  two.timeoutSeconds = 5;
  EXPECT_EQ(ServerTimeout(two, ms(5000)), ms(1666));  // each server once within the lookup
  two.timeoutSeconds = 1;
  EXPECT_EQ(ServerTimeout(two, ms(20000)), ms(1000));  // as configured when there is room
  EXPECT_EQ(ServerTimeout(two, ms(10)), ms(100));      // never less than this
}

TEST(ResolveTest, ASilentFirstServerLeavesTimeForTheNext) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "the network namespace needs root";
  auto lookTwice = [] {
    SilentDns silent;
    AnsweringDns answering;
    if (!silent.Start() || !answering.Start("127.0.0.2")) {
      std::printf("no DNS socket\n");
      return;
    }
    // Each lookup starts afresh with the silent server, and each still ends in time.
    for (int i = 0; i < 2; ++i) {
      auto r = Resolve("api.dns.test", Clock::now() + std::chrono::seconds(5));
      std::printf("%s\n", r ? (*r)[0].text.c_str() : r.error().Text().c_str());
    }
    std::printf("answered=%d\n", answering.answered() >= 2 ? 1 : 0);
  };
  for (const char* options : {"", "options timeout:5 attempts:3\n", "options rotate\n"}) {
    SCOPED_TRACE(options);
    const std::string conf = std::string("nameserver 127.0.0.1\nnameserver 127.0.0.2\n") + options;
    auto result = InDnsSandbox("127.0.0.1 localhost\n", conf, lookTwice);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "10.9.8.7\n10.9.8.7\nanswered=1\n");
  }
}

TEST(ResolveTest, TheHostsFileAnswersWithoutDnsAndDnsIsBounded) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "the network namespace needs root";
  auto result = InDnsSandbox(
      "127.0.0.1 localhost\n"
      "# api.comment.test\n"
      "10.1.2.3 api.v4.test other\n"
      "10.1.2.4 API.V4.TEST\n"
      "fd00::5 api.v6.test\n"
      "10.1.2.6 api.both.test\n"
      "fd00::6 api.both.test\n",
      "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n", [] {
        SilentDns dns;
        if (!dns.Start()) {
          std::printf("no DNS socket\n");
          return;
        }
        for (const char* host : {"api.v4.test", "api.v6.test", "api.both.test"}) {
          auto start = Clock::now();
          auto r = Resolve(host, start + std::chrono::seconds(20));
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          std::printf("%s:", host);
          if (r) {
            for (const Address& a : *r) std::printf(" %s", a.text.c_str());
          }
          std::printf(" fast=%d\n", ms < 1000 ? 1 : 0);
        }
        std::printf("queries=%d\n", dns.queries());
        auto start = Clock::now();
        auto r = Resolve("api.unknown.test", start + std::chrono::milliseconds(700));
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("unknown: %s bounded=%d asked=%d\n", r ? "answered" : r.error().Text().c_str(),
                    s > 0.6 && s < 3 ? 1 : 0, dns.queries() > 0 ? 1 : 0);
      });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "api.v4.test: 10.1.2.3 10.1.2.4 fast=1\n"
            "api.v6.test: fd00::5 fast=1\n"
            "api.both.test: 10.1.2.6 fd00::6 fast=1\n"
            "queries=0\n"
            "unknown: lookup api.unknown.test: timed out bounded=1 asked=1\n");
}

}  // namespace
}  // namespace resolve
