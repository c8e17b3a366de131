#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// Name resolution for the program's own connections, the same for every channel: the hosts file
// answers first, and only a name it does not know is asked of the DNS servers of
// /etc/resolv.conf, within a time limit. No name service switch is involved.
namespace resolve {

// One address of a host, as text ("192.0.2.1", "2001:db8::1").
struct Address {
  bool ipv6 = false;
  std::string text;
};

// The addresses of `host`:
// - an IPv4 or IPv6 literal is its own answer, without any lookup;
// - a name that /etc/hosts lists gives every address listed for it there, of either family, and
//   no DNS query is sent (a name listed with IPv4 addresses only is not asked for IPv6 ones);
// - any other name is asked of the DNS servers (A and AAAA) under the names SearchNames() gives
//   (the search list and "ndots" of /etc/resolv.conf, LOCALDOMAIN and RES_OPTIONS), one after
//   the other until one has addresses, and the answer must come by `deadline`. For each name, each
//   server is given ServerTimeout() before the next one is asked, in the order of
//   /etc/resolv.conf (with "options rotate", each lookup starts one server further on),
//   "attempts" rounds at most, each round twice as long as the one before. A server that let one
//   name time out while another server answered it is not asked again for the later names of the
//   same lookup: a silent server costs a lookup its wait once, not once per name.
// IPv4 addresses come first. Errors read "lookup HOST: <reason>", for example
// "lookup HOST: Domain name not found" or "lookup HOST: timed out".
std::expected<std::vector<Address>, platform::Error> Resolve(
    const std::string& host, std::chrono::steady_clock::time_point deadline);

// What /etc/resolv.conf (and the environment variable RES_OPTIONS, which overrides it) says of
// how the DNS servers are asked: "options timeout:N attempts:N rotate", the last value winning.
struct ServerPolicy {
  int servers = 0;                    // "nameserver" lines
  std::optional<int> timeoutSeconds;  // timeout:N, at most 30
  std::optional<int> attempts;        // attempts:N, at most 5
  bool rotate = false;                // rotate
};
ServerPolicy ParseServerPolicy(std::string_view resolvConf, const char* resOptions);

// How long one DNS server is waited for before the next is asked: the configured time-out
// (kServerTimeout when none is given), but never so long that the servers cannot each be asked
// once before the lookup's time is up: a silent first server must not use up the whole lookup.
inline constexpr std::chrono::milliseconds kServerTimeout{1000};
std::chrono::milliseconds ServerTimeout(const ServerPolicy& policy, std::chrono::milliseconds left);

// The names a lookup of `host` asks of DNS, in order: a name ending in "." as it stands and
// alone; a name with at least `ndots` dots as it stands, then with each search domain appended;
// any other name with each search domain appended, then as it stands.
std::vector<std::string> SearchNames(std::string_view host, int ndots,
                                     const std::vector<std::string>& domains);

// The literal address when `host` is one ("[::1]" and "::1" both give ::1), else nothing.
std::optional<Address> ParseLiteral(const std::string& host);

}  // namespace resolve
