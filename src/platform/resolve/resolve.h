#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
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
// - any other name is asked of the DNS servers (A and AAAA), and the answer must come by
//   `deadline`.
// IPv4 addresses come first. Errors read "lookup HOST: <reason>", for example
// "lookup HOST: Domain name not found" or "lookup HOST: timed out".
std::expected<std::vector<Address>, platform::Error> Resolve(
    const std::string& host, std::chrono::steady_clock::time_point deadline);

// The literal address when `host` is one ("[::1]" and "::1" both give ::1), else nothing.
std::optional<Address> ParseLiteral(const std::string& host);

}  // namespace resolve
