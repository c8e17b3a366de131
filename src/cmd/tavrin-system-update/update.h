#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

// dpkg's answer to a configuration file changed on the node: keep the node's file where the
// package changed it, take the package's where the node never touched it. Without these, dpkg asks,
// and with no terminal the question fails the whole apt-get command.
#define DPKG_KEEP_LOCAL_CONFFILES \
  "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"
// The words after "apt-get" of the run's upgrade.
#define TAVRIN_APT_UPGRADE_ARGUMENTS "--with-new-pkgs upgrade -y " DPKG_KEEP_LOCAL_CONFFILES

namespace cmd {

// Upgrades every package with the distribution's own tool: apt-get for "debian" and "ubuntu",
// zypper for "sles", yum for "rhel" and "centos". Any other id writes "unknown distribution" and
// gives no error. The upgrade's output goes to standard output while it runs. On Debian and Ubuntu
// an interrupted dpkg is first repaired with "dpkg --configure -a"; the apt-get commands that
// change packages keep locally changed configuration files (dpkg --force-confdef --force-confold).
platform::Status UpdateSystem(const std::string& distribution);

// dpkg's database directory.
inline constexpr char kDpkgDatabaseDir[] = "/var/lib/dpkg";

// True when dpkg was stopped half-way: the "updates" directory of the database at `databaseDir`
// holds an entry whose name is all digits (dpkg's journal, the test apt-get itself makes before it
// refuses to work with "dpkg was interrupted") and no process holds dpkg's lock ("lock"), so the
// journal is not that of a dpkg that is running now. A missing or unreadable directory counts as
// sound.
bool DpkgInterrupted(const std::string& databaseDir);

// The last `lines` lines of `text`, without its final line break.
std::string LastLines(std::string_view text, size_t lines);

platform::Status updateDebian();
platform::Status updateSUSE();
platform::Status updateRedHat();

}  // namespace cmd
