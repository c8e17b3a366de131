#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the distribution's package tools say about pending updates and held packages, read only:
// the query command lines and the parsers of their output and of the tools' own files.
namespace check {

// One package that the upgrade would change: installed version (empty for a new package) and the
// version it would get.
struct Pending {
  std::string name;
  std::string from;
  std::string to;
  bool operator==(const Pending&) const = default;
};

// The read-only query of pending updates on one distribution id ("debian", "ubuntu", "sles",
// "rhel", "centos"): apt-get's simulation of the run's own upgrade command (its caches in memory),
// zypper's list of updates without a refresh, yum's check from its cache only; none of them waits
// for a lock that another process holds (zypper with ZYPP_LOCK_TIMEOUT=0 in its environment).
// Nothing for any other id.
std::optional<std::string> PendingQuery(std::string_view distribution);

// The packages of apt-get's simulation ("Inst NAME [OLD] (NEW ...)" lines) and, in `keptBack`,
// the names under "The following packages have been kept back:".
std::vector<Pending> ParseAptSimulation(std::string_view output,
                                        std::vector<std::string>* keptBack = nullptr);

// The packages of "yum check-update" / "dnf check-update": "NAME.ARCH VERSION REPOSITORY" lines up
// to the obsoletes section, a name that the tool wrapped onto a line of its own joined with the
// line after it. `from` is left empty; the architecture is dropped from the name.
std::vector<Pending> ParseYumCheckUpdate(std::string_view output);

// The packages of "zypper list-updates": the rows of its table, columns found by the header
// ("Name", "Current Version", "Available Version").
std::vector<Pending> ParseZypperListUpdates(std::string_view output);

// An installed package as dpkg's status file lists it.
struct DpkgPackage {
  std::string name;
  std::string version;
  bool held = false;  // the selection "hold" (apt-mark hold)
  bool operator==(const DpkgPackage&) const = default;
};
// The packages of dpkg's status file ("Package:", "Version:", "Status:" of each paragraph) whose
// status is installed or held.
std::vector<DpkgPackage> ParseDpkgStatus(std::string_view text);

// The package names (or patterns) that zypper's lock file keeps ("solvable_name:" of the entries
// of type package or without a type).
std::vector<std::string> ParseZyppLocks(std::string_view text);

// The patterns of the "exclude=" (or "excludepkgs=") settings in the [main] section of a yum or
// dnf configuration file, or of every section of a repository file, split at blanks and commas.
std::vector<std::string> ParseYumExcludes(std::string_view text);

// The package names of a versionlock list: one "[EPOCH:]NAME-[EPOCH:]VERSION-RELEASE[.ARCH]" per
// line, comments and blank lines skipped; "!"-entries (excludes) count too.
std::vector<std::string> ParseVersionlockList(std::string_view text);

// "rpm -qa" with kRpmQueryFormat: NAME.ARCH -> [EPOCH:]VERSION-RELEASE lines.
inline constexpr char kRpmInstalledQuery[] =
    "rpm -qa --qf '%{NAME}.%{ARCH} %|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}\\n'";
struct RpmPackage {
  std::string name;  // without the architecture
  std::string arch;
  std::string version;
};
std::vector<RpmPackage> ParseRpmInstalled(std::string_view output);

// True when `name` matches the shell pattern `pattern` (a lock or exclude entry).
bool MatchesPattern(std::string_view pattern, std::string_view name);

// True for the package names that carry a bootable kernel image: "linux-image-*" (Debian,
// Ubuntu), "kernel", "kernel-core" and the flavours "kernel-<flavour>" (RHEL, SLES), not their
// headers, development files, tools, firmware, sources or documentation.
bool IsKernelPackage(std::string_view name);

}  // namespace check
