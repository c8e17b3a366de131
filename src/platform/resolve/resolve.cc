/*
 * Answers a host name with addresses by trying literals, then the hosts file, then DNS. Each of
 * the two lookups builds its own c-ares channel, starts one query whose callback fills a Lookup on
 * the caller's stack, and drives it with a poll loop until it is answered or the deadline passes.
 * Both share one deadline, so time spent on the first is gone for the second. The server policy is
 * parsed separately from resolv.conf text and turned into the per-server time-out handed to the
 * channel.
 */
#include "platform/resolve/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/syserror.h"

namespace resolve {
namespace {

using Clock = std::chrono::steady_clock;

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One c-ares channel, destroyed with this object.
class Channel {
 public:
  Channel() = default;
  ~Channel() {
    if (ok_) ares_destroy(channel_);
  }
  // A copy would share the raw channel, and both destructors would destroy it.
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Reads /etc/resolv.conf (and the environment c-ares honours); the hosts file is read by each
  // lookup. `lookups` is the order of sources: "f" the hosts file, "b" DNS. Each server is waited
  // for `serverTimeout`, and asked in `tries` rounds at most, in turn from a changing first one
  // when `rotate`.
  int Init(const char* lookups, std::chrono::milliseconds serverTimeout, int tries, bool rotate) {
    ares_options options{};
    options.lookups = const_cast<char*>(lookups);
    options.timeout = static_cast<int>(serverTimeout.count());
    options.tries = tries;
    // c-ares uses only the fields whose bit is set here; ARES_OPT_TIMEOUTMS also makes it read
    // `timeout` as milliseconds instead of seconds.
    int mask = ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (rotate) mask |= ARES_OPT_ROTATE;
    int rc = ares_init_options(&channel_, &options, mask);
    // Remembered so that the destructor leaves a channel that failed to initialise alone.
    ok_ = rc == ARES_SUCCESS;
    return rc;
  }
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
  bool ok_ = false;
};

// What the callback leaves for the code that waits. `done` is separate because `status` starts as
// success, so the status means nothing until `done` is set.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
};

// c-ares calls this on the thread that started, processes or cancels the query, so the Lookup
// needs no lock. It must stay alive until then, as c-ares holds only a raw pointer to it.
void onAnswer(void* arg, int status, int, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    Address a;
    if (node->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (node->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      a.ipv6 = true;
    } else {
      continue;
    }
    a.text = text;
    // An address listed twice is kept once, at its first position.
    if (std::none_of(lookup->addresses.begin(), lookup->addresses.end(),
                     [&](const Address& b) { return b.text == a.text; })) {
      lookup->addresses.push_back(std::move(a));
    }
  }
  // The result belongs to the callback, which has to free it; the addresses were copied out as
  // text above.
  ares_freeaddrinfo(result);
}

// Runs the channel's queries until they are answered or `deadline` passes; then they are
// cancelled, which answers them with ARES_ECANCELLED.
void runUntil(ares_channel channel, const Lookup& lookup, Clock::time_point deadline) {
  while (!lookup.done) {
    // Measured anew each round, since a wait may end early. The cast drops fractions, so 0.4 ms
    // left counts as 0 and ends the lookup.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // This runs the callback before it returns, so `done` is set whichever way the loop is left
      // and no query still points at the Lookup.
      ares_cancel(channel);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      // A slot without either bit holds no socket to wait for, so its entry in `socks` is not
      // read.
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    // 1700 ms left become 1 s and 700000 us.
    timeval maxWait{static_cast<time_t>(left.count() / 1000),
                    static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval buf{};
    // Gives the shorter of the time left and c-ares's next retry timer, so a silent server is
    // given up on before the whole deadline is spent.
    timeval* wait = ares_timeout(channel, &maxWait, &buf);
    // Rounded up: 1500 us wait 2 ms. Rounding down would poll with 0 ms just before a timer is due
    // and spin until it fires.
    int waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int ready = poll(fds, n, waitMs);
    if (ready < 0 && errno != EINTR) {
      ares_cancel(channel);
      return;
    }
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups are passed on as readable, so that c-ares meets the failure when it
      // reads; otherwise poll would report them again at once, round after round.
      ares_socket_t r =
          (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
}

constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr std::size_t kMaxResolvConf = 64 * 1024;

// Applies the words of one "options" line (or of RES_OPTIONS) to `policy`.
void applyOptions(std::string_view words, ServerPolicy& policy) {
  // Accepts digits only; anything else gives nothing and the earlier setting stands. Capping at
  // 1000 in each step keeps a long digit string from overflowing, and the result is then cut to
  // `max`: "99" with a maximum of 30 gives 30.
  auto number = [](std::string_view text, int max) -> std::optional<int> {
    int value = 0;
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = std::min(value * 10 + (c - '0'), 1000);
    }
    return std::min(value, max);
  };
  while (!words.empty()) {
    std::size_t start = words.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    words.remove_prefix(start);
    std::size_t end = words.find_first_of(" \t\r");
    std::string_view word = words.substr(0, end);
    // `end` is npos at the last word, and removing that many characters would be undefined, so the
    // remaining size is used.
    words.remove_prefix(end == std::string_view::npos ? words.size() : end);
    if (word.starts_with("timeout:")) {
      // Zero is raised to 1, so "timeout:0" means one second.
      if (auto n = number(word.substr(8), 30)) policy.timeoutSeconds = std::max(*n, 1);
    } else if (word.starts_with("attempts:")) {
      if (auto n = number(word.substr(9), 5)) policy.attempts = std::max(*n, 1);
    } else if (word == "rotate") {
      policy.rotate = true;
    }
  }
}

platform::Error lookupError(const std::string& host, const std::string& reason) {
  return platform::Error("lookup " + host + ": " + reason);
}

// One lookup of `host` from the sources in `lookups`, both families; DNS servers are asked as
// `policy` says.
std::expected<std::vector<Address>, platform::Error> lookup(const std::string& host,
                                                            const char* lookups,
                                                            Clock::time_point deadline,
                                                            const ServerPolicy& policy) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  Channel channel;
  if (int rc = channel.Init(lookups, ServerTimeout(policy, left), policy.attempts.value_or(2),
                            policy.rotate);
      rc != ARES_SUCCESS) {
    return std::unexpected(lookupError(host, ares_strerror(rc)));
  }
  // Declared after the channel and therefore destroyed before it, which is fine only because
  // runUntil returns with the query already answered.
  Lookup result;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Keeps c-ares from sorting the addresses itself, so the partition below alone decides the
  // order.
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onAnswer, &result);
  runUntil(channel.get(), result, deadline);
  if (!result.done || result.status == ARES_ECANCELLED) {
    return std::unexpected(lookupError(host, "timed out"));
  }
  if (result.status != ARES_SUCCESS) {
    return std::unexpected(lookupError(host, ares_strerror(result.status)));
  }
  // A success therefore holds at least one address, and callers may take the first without
  // checking.
  if (result.addresses.empty()) return std::unexpected(lookupError(host, "no addresses"));
  // Stable, so each family keeps its own order: v6a, v4a, v4b becomes v4a, v4b, v6a.
  std::stable_partition(result.addresses.begin(), result.addresses.end(),
                        [](const Address& a) { return !a.ipv6; });
  return result.addresses;
}

}  // namespace

ServerPolicy ParseServerPolicy(std::string_view resolvConf, const char* resOptions) {
  ServerPolicy policy;
  while (!resolvConf.empty()) {
    std::size_t end = resolvConf.find('\n');
    std::string_view line = resolvConf.substr(0, end);
    resolvConf.remove_prefix(end == std::string_view::npos ? resolvConf.size() : end + 1);
    // A comment may start anywhere in the line: "options rotate; timeout:7" keeps only rotate.
    std::size_t hash = line.find_first_of("#;");
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    // The word must start the line and be followed by a blank, so "nameservers x" is not counted
    // as a server.
    auto keyword = [&](std::string_view word) {
      return line.starts_with(word) && line.size() > word.size() &&
             (line[word.size()] == ' ' || line[word.size()] == '\t');
    };
    if (keyword("nameserver")) {
      ++policy.servers;
    } else if (keyword("options")) {
      applyOptions(line.substr(7), policy);
    }
  }
  // Applied last so that its values replace those of the file; `rotate` can only be switched on,
  // not off.
  if (resOptions != nullptr) applyOptions(resOptions, policy);
  return policy;
}

// With two servers, 5000 ms left and 5 s configured, the share is 5000 / 3 = 1666 ms, and that
// wins over the 5 s.
std::chrono::milliseconds ServerTimeout(const ServerPolicy& policy,
                                        std::chrono::milliseconds left) {
  std::chrono::milliseconds timeout =
      policy.timeoutSeconds ? std::chrono::seconds(*policy.timeoutSeconds) : kServerTimeout;
  // Every server once, and some time left for the answer of the last one.
  const auto share = left / (std::max(policy.servers, 1) + 1);
  // The floor also covers a deadline that is near or past: 10 ms left for two servers would give 3
  // ms, and becomes 100.
  return std::max(std::min(timeout, share), std::chrono::milliseconds(100));
}

std::optional<Address> ParseLiteral(const std::string& host) {
  std::string text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  unsigned char buf[sizeof(in6_addr)];
  if (text == host && inet_pton(AF_INET, text.c_str(), buf) == 1) return Address{false, text};
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    char canonical[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, buf, canonical, sizeof canonical);
    return Address{true, canonical};
  }
  return std::nullopt;
}

std::expected<std::vector<Address>, platform::Error> Resolve(const std::string& host,
                                                             Clock::time_point deadline) {
  if (std::optional<Address> literal = ParseLiteral(host)) return std::vector<Address>{*literal};
  if (host.empty()) return std::unexpected(lookupError(host, "no host name"));
  libraryInit();
  // The hosts file first, on its own: a name found there, in either family, is not asked of DNS.
  auto fromFile = lookup(host, "f", deadline, ServerPolicy{});
  // Every failure of the first lookup, not just an unknown name, leads on to DNS, and its error is
  // dropped.
  if (fromFile) return fromFile;
  // Read afresh for each DNS lookup. A file that is unreadable or over the limit counts as empty,
  // which leaves the defaults and RES_OPTIONS.
  const ServerPolicy policy = ParseServerPolicy(
      platform::ReadFile(kResolvConf, kMaxResolvConf).value_or(""), std::getenv("RES_OPTIONS"));
  return lookup(host, "b", deadline, policy);
}

}  // namespace resolve
