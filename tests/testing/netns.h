#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// True when the process runs as root, which the sandboxes need.
bool IsRoot();

// What the sandbox puts in place of the host's files.
struct NetSandbox {
  // Files or directories bound over existing ones: {source, target}.
  std::vector<std::pair<std::string, std::string>> binds;
  // Existing directories that get an empty tmpfs.
  std::vector<std::string> tmpfs;
};

// Moves the calling process into new mount and network namespaces: every mount becomes private,
// so nothing done here reaches the host; the loopback interface is brought up (the only
// interface, so no traffic leaves the namespace); then the binds and tmpfs mounts are made. Call it
// only in a forked child (testutil::RunInChild), which then lives in the sandbox until it ends.
// Returns the failure's text, nothing on success.
std::optional<std::string> EnterNetSandbox(const NetSandbox& sandbox);

// The usual sandbox of a client test: `caBundle` over the system trust store
// ("/etc/ssl/certs/ca-certificates.crt") and a hosts file mapping each of `names` to 127.0.0.1
// over "/etc/hosts". The hosts file is written into `scratchDir`.
NetSandbox TrustAndHosts(const std::string& caBundle, const std::vector<std::string>& names,
                         const std::string& scratchDir);

}  // namespace testutil
