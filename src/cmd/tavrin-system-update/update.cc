#include "cmd/tavrin-system-update/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tavrin-system-update/laststate.h"
#include "cmd/tavrin-system-update/stop.h"
#include "helper/logger/logger.h"
#include "helper/refresh.h"
#include "platform/exec/pipe.h"
#include "platform/process.h"
#include "platform/syserror.h"

namespace cmd {
namespace {

// How much of a failed upgrade's output the last-run state keeps.
constexpr size_t kUpgradeTailBytes = 4096;
constexpr size_t kUpgradeTailLines = 20;

// One distribution's upgrade sequence.
struct Sequence {
  const char* startRecord;
  bool debianFrontend;
  const char* refreshCmd;
  const char* refreshFailure;
  const char* upgradeCmd;
  const char* upgradeFailure;
  const char* exitStatusRecord;
  const char* errorPrefix;  // followed by the upgrade's outcome: "exit status N", a signal, ...
  const char* removeCmd;    // nullptr when the tool has no removal step
};

constexpr Sequence kDebian = {
    "running apt update/upgrade/autoremove",
    true,
    "apt-get update",
    "failed to update all repositories",
    "apt-get " TAVRIN_APT_UPGRADE_ARGUMENTS,
    "failed to upgrade all packages",
    "exiting, apt update failed",
    " apt-get update and upgrade failed: ",
    "apt-get autoremove -y " DPKG_KEEP_LOCAL_CONFFILES,
};

constexpr Sequence kSUSE = {
    "running zypper refresh/update",
    false,
    "zypper refresh",
    "failed to refresh all repositories",
    "zypper update -y",
    "failed to update all repositories",
    "exiting, suse update failed",
    "suse update failed: ",
    nullptr,
};

constexpr Sequence kRedHat = {
    "running yum repolist/update",
    false,
    "yum repolist",
    "failed to fetch all repositories",
    "yum update -y",
    "failed to update all packages",
    "exiting, yum update failed",
    "yum update failed: ",
    nullptr,
};

// A dpkg run that was stopped half-way (power cut, OOM kill, SIGKILL) leaves its journal in
// dpkg's database, and apt-get refuses every install, upgrade and removal until
// "dpkg --configure -a" has run. Repairs that before the package lists are refreshed; a node
// whose dpkg is sound runs nothing here.
void repairInterruptedDpkg() {
  if (!DpkgInterrupted(kDpkgDatabaseDir)) return;
  logger::Warn("dpkg was interrupted, running dpkg --configure -a");
  if (auto err = exec::Pipe::Start("dpkg --configure -a")->Wait()) {
    logger::Error("failed to run dpkg --configure -a", {{"error", *err}});
  }
}

platform::Status Run(const Sequence& s) {
  logger::Info(s.startRecord);

  if (s.debianFrontend) {
    if (::setenv("DEBIAN_FRONTEND", "noninteractive", 1) != 0) {
      logger::Error(platform::ErrnoText(errno));
      platform::ExitProcess(1);
    }
    repairInterruptedDpkg();
  }

  // A refresh that fails never stops the upgrade, but the upgrade then works from lists that may
  // be old: a non-zero status, or a tool that exits 0 after lists it could not fetch (apt's
  // "W: Failed to fetch"), goes into the last-run state. Its output goes nowhere else.
  exec::TextResult refresh = exec::Pipe::Start(s.refreshCmd)->ReadText();
  if (refresh.error) logger::Error(s.refreshFailure, {{"error", *refresh.error}});
  std::string failure = helper::RefreshFailureLines(refresh.text);
  if (refresh.error) {
    failure = refresh.error->Text() + (failure.empty() ? "" : "\n" + failure);
  }
  if (!failure.empty()) laststate::RefreshFailed(failure);

  // After a stop request no further command starts; the driver then cleans up.
  if (StopRequested()) return std::nullopt;

  // Once started, the upgrade is let finish whatever happens: its output is copied to the end.
  auto upgrade = exec::Pipe::Start(s.upgradeCmd);
  std::string tail;
  if (auto err = upgrade->CopyToStdout(&tail, kUpgradeTailBytes)) {
    logger::Error("unable to write the output to Stdout", {{"error", *err}});
    return err;
  }
  // Only exit status 0 is a successful upgrade. A tool ended by a signal (the OOM killer half-way
  // through dpkg) or one that could not be started has no exit status, and fails the upgrade as a
  // non-zero one does.
  auto waited = upgrade->Wait();
  if (waited) logger::Error(s.upgradeFailure, {{"error", *waited}});
  const int status = upgrade->ExitStatus();
  laststate::UpgradeExitStatus(!waited || status != 0 ? std::optional<int>(status) : std::nullopt);
  if (waited) {
    // The tool's own last lines say why ("dpkg: error processing package ..."): kept for the
    // last-run state, which operators read without the journal.
    laststate::Cause(LastLines(tail, kUpgradeTailLines));
    logger::Error(s.exitStatusRecord);
    return platform::Error(s.errorPrefix + waited->Text());
  }

  if (s.removeCmd != nullptr && !StopRequested()) {
    if (auto err = exec::Pipe::Start(s.removeCmd)->Wait()) {
      logger::Error("failed to remove unused dependencies", {{"error", *err}});
    }
  }
  return std::nullopt;
}

}  // namespace

std::string LastLines(std::string_view text, size_t lines) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The text after the `lines`-th line break from the end, or all of it.
  size_t start = 0, breaks = 0;
  for (size_t i = text.size(); i > 0 && lines > 0; --i) {
    if (text[i - 1] == '\n' && ++breaks == lines) {
      start = i;
      break;
    }
  }
  return std::string(text.substr(start));
}

bool DpkgInterrupted(const std::string& databaseDir) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir((databaseDir + "/updates").c_str()));
  if (!dir) return false;
  bool journal = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    bool digits = !name.empty();
    for (char c : name) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digits) {
      journal = true;
      break;
    }
  }
  if (!journal) return false;
  // dpkg holds a write lock (fcntl) on "lock" while it runs; its journal is then work in progress.
  int fd = ::open((databaseDir + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return !held;
}

platform::Status updateDebian() { return Run(kDebian); }
platform::Status updateSUSE() { return Run(kSUSE); }
platform::Status updateRedHat() { return Run(kRedHat); }

platform::Status UpdateSystem(const std::string& distribution) {
  if (distribution == "debian" || distribution == "ubuntu") return updateDebian();
  if (distribution == "sles") return updateSUSE();
  if (distribution == "rhel" || distribution == "centos") return updateRedHat();
  logger::Error("unknown distribution");
  return std::nullopt;
}

}  // namespace cmd
