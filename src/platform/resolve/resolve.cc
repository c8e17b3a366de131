/*
 * Turns a host name into addresses by trying three sources in order: the text itself as a literal,
 * the hosts file, then DNS. Resolve drives this, and both file and DNS lookups go through ask,
 * which opens a c-ares channel for one query and polls it in the calling thread until onAnswer has
 * filled a Lookup or the deadline passes. For DNS, lookupDns walks the search names while one
 * ServerRounds object remembers across them which servers stayed silent. Calls share only the
 * one-time library set-up, which must come before the first channel, and the rotation counter.
 */
#include "platform/resolve/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/syserror.h"

namespace resolve {
namespace {

using Clock = std::chrono::steady_clock;

void libraryInit() {
  // Concurrent first callers wait here until the one initialisation has finished, so none opens a
  // channel too early.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One c-ares channel, destroyed with this object.
class Channel {
 public:
  Channel() = default;
  ~Channel() {
    // Destroying a channel answers its open queries through their callbacks, so whatever those
    // callbacks write to must still exist at this point.
    if (ok_) ares_destroy(channel_);
  }
  // A copy would hold the same handle and destroy it a second time.
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Reads /etc/resolv.conf and the environment c-ares honours (LOCALDOMAIN, RES_OPTIONS) for
  // whatever `options` and `mask` leave unset; the hosts file is read by each lookup.
  int Init(const ares_options& options, int mask) {
    int rc = ares_init_options(&channel_, const_cast<ares_options*>(&options), mask);
    ok_ = rc == ARES_SUCCESS;
    return rc;
  }
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
  bool ok_ = false;
};

// The meeting point of one query: onAnswer writes it through the callback argument, and runUntil
// watches done to know when to stop.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
};

// Called by c-ares exactly once per query, from within ares_getaddrinfo, ares_process_fd,
// ares_cancel or ares_destroy. It owns result, which may be null when the query failed.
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
    // Keeps the first of equal addresses, for instance when a hosts file lists the same line
    // twice, and so preserves the order of arrival.
    if (std::none_of(lookup->addresses.begin(), lookup->addresses.end(),
                     [&](const Address& b) { return b.text == a.text; })) {
      lookup->addresses.push_back(std::move(a));
    }
  }
  ares_freeaddrinfo(result);
}

// Runs the channel's queries until they are answered or `deadline` passes; then they are
// cancelled, which answers them with ARES_ECANCELLED.
void runUntil(ares_channel channel, const Lookup& lookup, Clock::time_point deadline) {
  while (!lookup.done) {
    // Recomputed on each pass, so time spent in earlier waits and interrupted polls counts against
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Runs onAnswer before it returns, so the caller finds the lookup done with ARES_ECANCELLED.
      ares_cancel(channel);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      // Only sockets c-ares wants to read or write are polled; the others are left out of fds, so
      // n can be smaller than the array.
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    // The remaining time split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval maxWait{static_cast<time_t>(left.count() / 1000),
                    static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval buf{};
    // Gives the shorter of maxWait and the time to the next query time-out, so poll wakes for
    // whichever comes first.
    timeval* wait = ares_timeout(channel, &maxWait, &buf);
    // Rounded up to whole milliseconds: 400 us becomes 1 ms. Rounding down would give 0 and make
    // the loop spin until the time-out is really due.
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
      // Errors and hang-ups count as readable so that c-ares reads the socket and notices the
      // failure; ignored, they would make poll return at once again and again.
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
  // Gives nothing for empty text or any non-digit, so a malformed option leaves the earlier
  // setting alone. Capping at 1000 after each digit prevents overflow: "99999" runs through 9, 99,
  // 999, 1000, 1000 and comes out as 30 when max is 30.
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
    words.remove_prefix(end == std::string_view::npos ? words.size() : end);
    if (word.starts_with("timeout:")) {
      // Zero is raised to 1, so "timeout:0" waits one second. The attempts below get the same
      // floor, which guarantees at least one round.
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

std::expected<std::vector<Address>, platform::Error> addressesOf(const std::string& host,
                                                                 Lookup& result) {
  // In this code a cancelled query means its time ran out, so it gets a plainer text than the
  // library's own.
  if (result.status == ARES_ECANCELLED) return std::unexpected(lookupError(host, "timed out"));
  if (result.status != ARES_SUCCESS) {
    return std::unexpected(lookupError(host, ares_strerror(result.status)));
  }
  if (result.addresses.empty()) return std::unexpected(lookupError(host, "no addresses"));
  // Moves IPv4 addresses to the front while keeping the order within each family.
  std::stable_partition(result.addresses.begin(), result.addresses.end(),
                        [](const Address& a) { return !a.ipv6; });
  // The move is explicit because result is a reference; its address list is not to be used
  // afterwards.
  return std::move(result.addresses);
}

// Asks for `name` (both families) from the hosts file alone, or, with `server`, of that DNS
// server alone, as it stands and waiting `timeout` for the answer, until `deadline` at most.
Lookup ask(const std::string& name, const ares_addr_port_node* server,
           std::chrono::milliseconds timeout, Clock::time_point deadline) {
  Lookup result;  // outlives the channel, whose end would still answer a query left open
  ares_options options{};
  // In c-ares terms "b" looks in DNS only and "f" in the hosts file only.
  options.lookups = const_cast<char*>(server != nullptr ? "b" : "f");
  options.timeout = static_cast<int>(timeout.count());
  // One try per call, because ServerRounds does the repeating and must see each time-out itself.
  options.tries = 1;
  options.ndomains = 0;  // the search list is applied by the caller
  Channel channel;
  int rc = channel.Init(options,
                        ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS);
  if (rc == ARES_SUCCESS && server != nullptr) {
    // A copy cut off from any list, so that this server replaces all those the channel read from
    // the configuration.
    ares_addr_port_node one = *server;
    one.next = nullptr;
    rc = ares_set_servers_ports(channel.get(), &one);
  }
  // No query was started, so onAnswer will not run and the failure is recorded by hand.
  if (rc != ARES_SUCCESS) {
    result.done = true;
    result.status = rc;
    return result;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;
  // The answer may arrive during this call, as it can for the hosts file; runUntil then finds done
  // set and returns at once.
  ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, onAnswer, &result);
  runUntil(channel.get(), result, deadline);
  if (!result.done) result.status = ARES_ECANCELLED;
  return result;
}

// What c-ares makes of /etc/resolv.conf and the environment: the servers in their order and the
// search rules.
struct DnsConfig {
  std::vector<ares_addr_port_node> servers;  // `next` unset
  int ndots = 1;
  std::vector<std::string> domains;
};

// Opens a channel only to have c-ares parse the configuration; no query is sent on it. Errors are
// c-ares status codes.
std::expected<DnsConfig, int> readDnsConfig() {
  ares_options options{};
  options.lookups = const_cast<char*>("b");
  Channel channel;
  if (int rc = channel.Init(options, ARES_OPT_LOOKUPS); rc != ARES_SUCCESS) {
    return std::unexpected(rc);
  }
  DnsConfig config;
  ares_options saved{};
  int mask = 0;
  if (int rc = ares_save_options(channel.get(), &saved, &mask); rc != ARES_SUCCESS) {
    return std::unexpected(rc);
  }
  config.ndots = saved.ndots;
  for (int i = 0; i < saved.ndomains; ++i) config.domains.emplace_back(saved.domains[i]);
  // The domains were copied into strings above, so the library's copies can go.
  ares_destroy_options(&saved);
  ares_addr_port_node* list = nullptr;
  if (int rc = ares_get_servers_ports(channel.get(), &list); rc != ARES_SUCCESS) {
    return std::unexpected(rc);
  }
  for (const ares_addr_port_node* node = list; node != nullptr; node = node->next) {
    config.servers.push_back(*node);
    // The copied pointer leads into the list that is freed below.
    config.servers.back().next = nullptr;
  }
  ares_free_data(list);
  // A non-empty list is also what ServerRounds needs, since it takes remainders by the number of
  // servers.
  if (config.servers.empty()) return std::unexpected(ARES_ESERVFAIL);  // as c-ares says then
  return config;
}

// Where the next lookup with "options rotate" starts in the server list.
std::atomic<unsigned> rotation{0};

// The DNS servers of one lookup, asked name after name.
class ServerRounds {
 public:
  ServerRounds(const std::vector<ares_addr_port_node>& servers, const ServerPolicy& policy,
               std::chrono::milliseconds timeout)
      : servers_(servers),
        silent_(servers.size(), false),
        timeout_(timeout),
        rounds_(policy.attempts.value_or(2)),
        first_(policy.rotate ? rotation.fetch_add(1) % servers.size() : 0) {}

  // The answer for `name` from the first server that gives one. When none does, the last
  // server's failure: a time-out, a refusal, a server failure; ARES_ECANCELLED at `deadline`.
  Lookup Ask(const std::string& name, Clock::time_point deadline) {
    // Kept per name, unlike silent_: a time-out counts against a server only once another server
    // has answered the same name.
    std::vector<bool> timedOut(servers_.size(), false);
    Lookup last;
    last.status = ARES_ECONNREFUSED;
    for (int round = 0; round < rounds_; ++round) {
      for (std::size_t k = 0; k < servers_.size(); ++k) {
        const std::size_t i = (first_ + k) % servers_.size();
        if (silent_[i]) continue;
        // The wait doubles each round: with 1000 ms it is 1000, 2000, 4000 and so on, up to 16
        // times the first. The deadline still cuts it short.
        last = ask(name, &servers_[i], timeout_ * (1 << std::min(round, 4)), deadline);
        switch (last.status) {
          case ARES_ETIMEOUT:
            timedOut[i] = true;
            continue;
          // These failures say nothing about the name, so the next server is tried; continue here
          // goes on with the server loop.
          case ARES_ESERVFAIL:
          case ARES_EREFUSED:
          case ARES_ENOTIMP:
          case ARES_ECONNREFUSED:
            continue;
          case ARES_ECANCELLED:
            return last;
          // "No such name" and "no data" count as answers too, so the remaining servers are not
          // asked.
          default:  // the server answered
            // A server that timed out in the first round and answers in a later one is not marked
            // silent.
            timedOut[i] = false;
            for (std::size_t j = 0; j < servers_.size(); ++j) {
              if (timedOut[j]) silent_[j] = true;
            }
            return last;
        }
      }
    }
    return last;
  }

 private:
  // Only a reference: the list must outlive this object.
  const std::vector<ares_addr_port_node>& servers_;
  std::vector<bool> silent_;  // timed out on an earlier name that another server answered
  const std::chrono::milliseconds timeout_;
  const int rounds_;
  const std::size_t first_;
};

// `host` asked of the DNS servers under each of its search names in turn, as `policy` says.
std::expected<std::vector<Address>, platform::Error> lookupDns(const std::string& host,
                                                               Clock::time_point deadline,
                                                               ServerPolicy policy) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  std::expected<DnsConfig, int> config = readDnsConfig();
  if (!config) return std::unexpected(lookupError(host, ares_strerror(config.error())));
  // The time is shared among the servers c-ares will really use, which can differ from the number
  // of "nameserver" lines counted by the parser.
  policy.servers = static_cast<int>(config->servers.size());
  ServerRounds servers(config->servers, policy, ServerTimeout(policy, left));
  bool noData = false;
  for (const std::string& name : SearchNames(host, config->ndots, config->domains)) {
    Lookup answer = servers.Ask(name, deadline);
    // The name exists but has no addresses. The search goes on, and this is remembered for the
    // final error.
    if (answer.status == ARES_ENODATA) {
      noData = true;
    } else if (answer.status != ARES_ENOTFOUND) {
      // Reached on success and on failures such as a time-out. A failure does not prove that this
      // name is absent, so later search names are not tried in its place.
      return addressesOf(host, answer);
    }
  }
  Lookup none;
  none.status = noData ? ARES_ENODATA : ARES_ENOTFOUND;
  return addressesOf(host, none);
}

}  // namespace

ServerPolicy ParseServerPolicy(std::string_view resolvConf, const char* resOptions) {
  ServerPolicy policy;
  while (!resolvConf.empty()) {
    std::size_t end = resolvConf.find('\n');
    std::string_view line = resolvConf.substr(0, end);
    resolvConf.remove_prefix(end == std::string_view::npos ? resolvConf.size() : end + 1);
    std::size_t hash = line.find_first_of("#;");
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    // The word must start the line and be followed by a blank, so "optionsx" and a bare "options"
    // do not match.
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
  // Applied last so that its settings replace those of the file.
  if (resOptions != nullptr) applyOptions(resOptions, policy);
  return policy;
}

std::chrono::milliseconds ServerTimeout(const ServerPolicy& policy,
                                        std::chrono::milliseconds left) {
  std::chrono::milliseconds timeout =
      policy.timeoutSeconds ? std::chrono::seconds(*policy.timeoutSeconds) : kServerTimeout;
  // Every server once, and some time left for the answer of the last one.
  const auto share = left / (std::max(policy.servers, 1) + 1);
  // With 3 servers and 2000 ms left the share is 2000 / 4 = 500 ms, which beats the default of
  // 1000. With 200 ms left the share would be 50, and the floor makes it 100.
  return std::max(std::min(timeout, share), std::chrono::milliseconds(100));
}

std::vector<std::string> SearchNames(std::string_view host, int ndots,
                                     const std::vector<std::string>& domains) {
  const std::string name(host);
  if (name.ends_with('.')) return {name};
  std::vector<std::string> names;
  for (const std::string& domain : domains) names.push_back(name + "." + domain);
  const auto dots = std::count(name.begin(), name.end(), '.');
  // With ndots 1 and the domain "corp", "db.eu" gives "db.eu", "db.eu.corp", while "db" gives
  // "db.corp", "db".
  names.insert(dots >= ndots ? names.begin() : names.end(), name);
  return names;
}

std::optional<Address> ParseLiteral(const std::string& host) {
  std::string text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  unsigned char buf[sizeof(in6_addr)];
  if (text == host && inet_pton(AF_INET, text.c_str(), buf) == 1) return Address{false, text};
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    // IPv6 is written back from its bytes, so "0:0:0:0:0:0:0:1" comes out as "::1".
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
  Lookup fromFile = ask(host, nullptr, kServerTimeout, deadline);
  // Any other outcome, a failed read included, falls through to DNS.
  if (fromFile.status == ARES_SUCCESS && !fromFile.addresses.empty()) {
    return addressesOf(host, fromFile);
  }
  // When the file cannot be read, the empty text yields the default policy, which RES_OPTIONS can
  // still change.
  const ServerPolicy policy = ParseServerPolicy(
      platform::ReadFile(kResolvConf, kMaxResolvConf).value_or(""), std::getenv("RES_OPTIONS"));
  return lookupDns(host, deadline, policy);
}

}  // namespace resolve
