// The resolver in a network namespace of its own, where /etc/hosts and /etc/resolv.conf are test
// files and the only DNS server is a UDP socket of the test that counts queries and answers none.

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

// A DNS server on 127.0.0.1:53 that reads queries and never answers, counting them.
class SilentDns {
 public:
  bool Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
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

TEST(ResolveTest, TheHostsFileAnswersWithoutDnsAndDnsIsBounded) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "the network namespace needs root";
  testutil::ScratchDir scratch;
  testutil::WriteTextFile(scratch.Path("hosts"),
                          "127.0.0.1 localhost\n"
                          "# api.comment.test\n"
                          "10.1.2.3 api.v4.test other\n"
                          "10.1.2.4 API.V4.TEST\n"
                          "fd00::5 api.v6.test\n"
                          "10.1.2.6 api.both.test\n"
                          "fd00::6 api.both.test\n");
  testutil::WriteTextFile(scratch.Path("resolv.conf"),
                          "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n");
  testutil::NetSandbox box{
      {{scratch.Path("hosts"), "/etc/hosts"}, {scratch.Path("resolv.conf"), "/etc/resolv.conf"}},
      {}};
  auto result = testutil::RunInChild([&] {
    if (auto err = testutil::EnterNetSandbox(box)) {
      std::printf("sandbox: %s\n", err->c_str());
      return;
    }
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
