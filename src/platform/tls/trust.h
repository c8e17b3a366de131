#pragma once

#include <span>
#include <string>

namespace tls {

// The system trust bundles of the distributions the program runs on, most common first: Debian and
// Ubuntu, RHEL and CentOS (two names for the same extracted bundle), SLES.
inline constexpr const char* kSystemTrustBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
};

// The first of `candidates` that is a regular file (symbolic links followed); the first candidate
// when none is, so that the error of the caller that fails to read it names the usual path.
std::string FindTrustBundle(std::span<const char* const> candidates);

// FindTrustBundle over the system trust bundles.
std::string SystemTrustBundle();

}  // namespace tls
