#include "cmd/tavrin-system-update/update.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cmd/tavrin-system-update/stop.h"
#include "helper/logger/logger.h"
#include "platform/exec/pipe.h"
#include "platform/process.h"
#include "platform/syserror.h"

namespace cmd {
namespace {

// One distribution's upgrade sequence.
struct Sequence {
  const char* startRecord;
  bool debianFrontend;
  const char* refreshCmd;
  const char* refreshFailure;
  const char* upgradeCmd;
  const char* upgradeFailure;
  const char* exitStatusRecord;
  const char* errorPrefix;  // followed by the exit status in decimal
  const char* removeCmd;    // nullptr when the tool has no removal step
};

constexpr Sequence kDebian = {
    "running apt update/upgrade/autoremove",
    true,
    "apt-get update",
    "failed to update all repositories",
    "apt-get --with-new-pkgs upgrade -y",
    "failed to upgrade all packages",
    "exiting, apt update failed",
    " apt-get update and upgrade failed: exit status ",
    "apt-get autoremove -y",
};

constexpr Sequence kSUSE = {
    "running zypper refresh/update",
    false,
    "zypper refresh",
    "failed to refresh all repositories",
    "zypper update -y",
    "failed to update all repositories",
    "exiting, suse update failed",
    "suse update failed: exit status ",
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
    "yum update failed: exit status ",
    nullptr,
};

platform::Status Run(const Sequence& s) {
  logger::Info(s.startRecord);

  if (s.debianFrontend && ::setenv("DEBIAN_FRONTEND", "noninteractive", 1) != 0) {
    logger::Error(platform::ErrnoText(errno));
    platform::ExitProcess(1);
  }

  if (auto err = exec::Pipe::Start(s.refreshCmd)->Wait()) {
    logger::Error(s.refreshFailure, {{"error", *err}});  // a failed refresh never stops the upgrade
  }

  // After a stop request no further command starts; the driver then cleans up.
  if (StopRequested()) return std::nullopt;

  // Once started, the upgrade is let finish whatever happens: its output is copied to the end.
  auto upgrade = exec::Pipe::Start(s.upgradeCmd);
  if (auto err = upgrade->CopyToStdout()) {
    logger::Error("unable to write the output to Stdout", {{"error", *err}});
    return err;
  }
  if (auto err = upgrade->Wait()) {
    logger::Error(s.upgradeFailure, {{"error", *err}});
  }
  if (int status = upgrade->ExitStatus(); status != 0) {
    logger::Error(s.exitStatusRecord);
    return platform::Error(s.errorPrefix + std::to_string(status));
  }

  if (s.removeCmd != nullptr && !StopRequested()) {
    if (auto err = exec::Pipe::Start(s.removeCmd)->Wait()) {
      logger::Error("failed to remove unused dependencies", {{"error", *err}});
    }
  }
  return std::nullopt;
}

}  // namespace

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
