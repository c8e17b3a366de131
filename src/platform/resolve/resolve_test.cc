// The resolver in a network namespace of its own, where /etc/hosts and /etc/resolv.conf are test
// files and the DNS servers are UDP sockets of the test: one that records queries and answers
// none, one that answers every A query with one address (or knows one name only).

#include "platform/resolve/resolve.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// The name a DNS query of `n` bytes asks for ("" when there is none), and in `end` the offset
// of the name's last byte, the zero after its labels.
std::string questionName(const unsigned char* q, std::size_t n, std::size_t& end) {
  std::string name;
  for (end = 12; end < n && q[end] != 0 && end + 1 + q[end] <= n; end += q[end] + 1) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + end + 1), q[end]);
  }
  return name;
}

// The names a DNS server was asked, each once, in the order of their first query.
class AskedNames {
 public:
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  }
  // "a b c", or "" when nothing was asked.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const std::string& name : names_) text += (text.empty() ? "" : " ") + name;
    return text;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// A DNS server on 127.0.0.1:53 that reads queries and never answers, counting them. Its thread
// shares what it counts, which outlives this object.
class SilentDns {
 public:
  bool Start() {
    const int fd = dnsSocket("127.0.0.1");
    if (fd < 0) return false;
    std::thread([fd, seen = seen_] {
      unsigned char buf[1500];
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::size_t end = 0;
        seen->asked.Add(questionName(buf, static_cast<std::size_t>(n), end));
        ++seen->queries;
      }
    }).detach();
    return true;
  }
  int queries() const { return seen_->queries.load(); }
  std::string asked() const { return seen_->asked.Text(); }

 private:
  struct Seen {
    std::atomic<int> queries{0};
    AskedNames asked;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// A DNS server on ADDRESS:53 that answers every A query with 10.9.8.7 and any other query with
// no records; given `only`, it knows that name alone and answers NXDOMAIN for any other. Its
// thread shares what it counts, which outlives this object.
class AnsweringDns {
 public:
  bool Start(const char* address, std::string only = "") {
    const int fd = dnsSocket(address);
    if (fd < 0) return false;
    std::thread([fd, only = std::move(only), seen = seen_] {
      unsigned char q[512];
      for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 17) continue;
        std::size_t end = 0;
        const std::string name = questionName(q, static_cast<std::size_t>(n), end);
        if (end + 5 > static_cast<std::size_t>(n)) continue;
        seen->asked.Add(name);
        const bool known = only.empty() || name == only;
        const bool a = known && q[end + 1] == 0 && q[end + 2] == 1;
        std::string r(reinterpret_cast<char*>(q), end + 5);  // header and question
        r[2] = static_cast<char>(0x81);                      // a response, recursion desired
        r[3] = static_cast<char>(known ? 0x80 : 0x83);       // recursion available; NXDOMAIN
        r[6] = 0;
        r[7] = a ? 1 : 0;  // answers
        r[8] = r[9] = r[10] = r[11] = 0;
        if (a) {
          // The question's name, type A, class IN, TTL 60, four bytes of address.
          const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 8, 7};
          r.append(reinterpret_cast<const char*>(rr), sizeof rr);
        }
        ++seen->answered;
        sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
      }
    }).detach();
    return true;
  }
  int answered() const { return seen_->answered.load(); }
  std::string asked() const { return seen_->asked.Text(); }

 private:
  struct Seen {
    std::atomic<int> answered{0};
    AskedNames asked;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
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

TEST(ResolveSearchTest, NamesFollowNdotsAndTheSearchList) {
  struct Case {
    const char* host;
    int ndots;
    std::vector<std::string> domains;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"api.tavrin.example", 1, {}, {"api.tavrin.example"}},
      {"api.tavrin.example",
       1,
       {"a.test", "b.test"},
       {"api.tavrin.example", "api.tavrin.example.a.test", "api.tavrin.example.b.test"}},
      {"api.tavrin.example", 2, {"a.test"}, {"api.tavrin.example", "api.tavrin.example.a.test"}},
      {"api.tavrin.example", 3, {"a.test"}, {"api.tavrin.example.a.test", "api.tavrin.example"}},
      {"api.tavrin.example",
       5,
       {"a.test", "b.test", "c.test", "d.test"},
       {"api.tavrin.example.a.test", "api.tavrin.example.b.test", "api.tavrin.example.c.test",
        "api.tavrin.example.d.test", "api.tavrin.example"}},
      {"api", 0, {"a.test"}, {"api", "api.a.test"}},
      {"api", 1, {"a.test"}, {"api.a.test", "api"}},
      // A name ending in a dot is absolute: no search domain is appended to it.
      {"api.tavrin.example.", 5, {"a.test", "b.test"}, {"api.tavrin.example."}},
      {"api.", 1, {"a.test"}, {"api."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " ndots:" << c.ndots);
    EXPECT_EQ(SearchNames(c.host, c.ndots, c.domains), c.names);
  }
}

TEST(ResolveTest, ASilentFirstServerIsWaitedForOnceOverTheSearchList) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "the network namespace needs root";
  // The second server knows `only` alone. Each lookup has 5 s, and the silent server's wait is
  // 1 s: waiting for it once per name would use up the time of four names or more.
  struct Case {
    const char* conf;  // after the two nameserver lines
    const char* localDomain;
    const char* resOptions;
    const char* only;
    const char* answer;     // what the lookup gives
    const char* answering;  // the names the second server was asked, in order
    const char* silent;     // those the silent server was asked
  };
  const Case cases[] = {
      {"search one.test two.test three.test four.test\noptions ndots:5\n", nullptr, nullptr,
       "api.dns.test", "10.9.8.7",
       "api.dns.test.one.test api.dns.test.two.test api.dns.test.three.test "
       "api.dns.test.four.test api.dns.test",
       "api.dns.test.one.test"},
      // The last of "domain" and "search" counts; RES_OPTIONS gives ndots.
      {"search one.test\ndomain corp.test\n", nullptr, "ndots:3", "api.dns.test", "10.9.8.7",
       "api.dns.test.corp.test api.dns.test", "api.dns.test.corp.test"},
      // LOCALDOMAIN replaces the search list of the file.
      {"search one.test two.test\noptions ndots:4\n", "env.test", nullptr, "api.dns.test",
       "10.9.8.7", "api.dns.test.env.test api.dns.test", "api.dns.test.env.test"},
      // Enough dots: the name as it stands first, and its answer ends the lookup.
      {"search one.test two.test\n", nullptr, nullptr, "api.dns.test", "10.9.8.7", "api.dns.test",
       "api.dns.test"},
      // A found search name is the answer; the bare name is not asked.
      {"search one.test two.test three.test\noptions ndots:5\n", nullptr, nullptr,
       "api.dns.test.three.test", "10.9.8.7",
       "api.dns.test.one.test api.dns.test.two.test api.dns.test.three.test",
       "api.dns.test.one.test"},
      // No such name under any of them.
      {"search one.test two.test three.test four.test\noptions ndots:5 attempts:3\n", nullptr,
       nullptr, "other.test", "lookup api.dns.test: Domain name not found",
       "api.dns.test.one.test api.dns.test.two.test api.dns.test.three.test "
       "api.dns.test.four.test api.dns.test",
       "api.dns.test.one.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    const std::string conf = std::string("nameserver 127.0.0.1\nnameserver 127.0.0.2\n") + c.conf;
    auto result = InDnsSandbox("127.0.0.1 localhost\n", conf, [&] {
      SilentDns silent;
      AnsweringDns answering;
      if (!silent.Start() || !answering.Start("127.0.0.2", c.only)) {
        std::printf("no DNS socket\n");
        return;
      }
      if (c.localDomain != nullptr) setenv("LOCALDOMAIN", c.localDomain, 1);
      if (c.resOptions != nullptr) setenv("RES_OPTIONS", c.resOptions, 1);
      auto start = Clock::now();
      auto r = Resolve("api.dns.test", start + std::chrono::seconds(5));
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("%s\n%s\n%s\nin time=%d\n", r ? (*r)[0].text.c_str() : r.error().Text().c_str(),
                  answering.asked().c_str(), silent.asked().c_str(), s < 2.5 ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              std::string(c.answer) + "\n" + c.answering + "\n" + c.silent + "\nin time=1\n");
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
