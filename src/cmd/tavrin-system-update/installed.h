#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What an upgrade changed, from the package database before and after it (not from the tool's
// progress output).
namespace cmd {

// Package name (with its architecture, "libc6:amd64", "openssl.x86_64") to installed version.
using InstalledPackages = std::map<std::string, std::string>;

struct PackageChange {
  std::string name;
  std::optional<std::string> from;  // none: newly installed
  std::optional<std::string> to;    // none: removed
  bool operator==(const PackageChange&) const = default;
};

// The list rpm prints for every installed package; read-only.
inline constexpr char kRpmListCommand[] =
    "rpm -qa --qf '%{NAME}.%{ARCH} %{EPOCH}:%{VERSION}-%{RELEASE}\\n'";
// How long the rpm list may take.
inline constexpr int kRpmListSeconds = 60;

// The packages that dpkg's status file `text` holds as installed (or partly installed: unpacked,
// half-configured, ...): every paragraph whose Status is not "not-installed" or "config-files".
// Nothing for a text that is no status file.
std::optional<InstalledPackages> ParseDpkgStatus(std::string_view text);

// The packages of kRpmListCommand's output: "NAME.ARCH EPOCH:VERSION-RELEASE" lines, an epoch of
// "(none)" left out, rpm's gpg-pubkey entries skipped.
InstalledPackages ParseRpmList(std::string_view text);

// The installed packages as the distribution's database says: dpkg's status file in
// `dpkgDatabaseDir` on Debian and Ubuntu (read directly), kRpmListCommand on the rpm
// distributions (only with `commandAllowed`). Nothing when it cannot be read.
std::optional<InstalledPackages> ReadInstalledPackages(std::string_view distribution,
                                                       const std::string& dpkgDatabaseDir,
                                                       bool commandAllowed);

// Every package whose version differs, that came or that went, in name order.
std::vector<PackageChange> ChangedPackages(const InstalledPackages& before,
                                           const InstalledPackages& after);

}  // namespace cmd
