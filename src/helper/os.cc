#include "helper/os.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "helper/logger/logger.h"
#include "platform/envfile/envfile.h"
#include "platform/exec/pipe.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "platform/users/users.h"

namespace helper {
namespace {

bool IsSet(const char* name) { return std::getenv(name) != nullptr; }

void RequireEnv(const char* name) {
  if (IsSet(name)) return;
  logger::Error(std::string(name) + " env variable not set");
  platform::ExitProcess(1);
}

// Runs `line`, discards its output and gives the run's outcome.
platform::Status RunAndWait(const std::string& line) { return exec::Pipe::Start(line)->Wait(); }

// Runs `line` with DEBIAN_FRONTEND=noninteractive when `noninteractive`; the process's own value
// (or its absence) is back once the command has started, so later commands see what they saw
// before.
platform::Status RunAndWait(const std::string& line, bool noninteractive) {
  if (!noninteractive) return RunAndWait(line);
  const char* was = std::getenv("DEBIAN_FRONTEND");
  const std::optional<std::string> saved =
      was != nullptr ? std::optional<std::string>(was) : std::nullopt;
  if (::setenv("DEBIAN_FRONTEND", "noninteractive", 1) != 0) {
    return platform::Error("set DEBIAN_FRONTEND: " + platform::ErrnoText(errno));
  }
  auto pipe = exec::Pipe::Start(line);
  if (saved) {
    ::setenv("DEBIAN_FRONTEND", saved->c_str(), 1);
  } else {
    ::unsetenv("DEBIAN_FRONTEND");
  }
  return pipe->Wait();
}

}  // namespace

void LoadOSReleaseEnv() { LoadOSReleaseEnv(kOSReleasePath); }

void LoadOSReleaseEnv(const std::string& path) {
  if (auto err = envfile::LoadEnvFile(path)) {
    logger::Error("error loading .env file", {{"error", *err}});
    platform::ExitProcess(1);
  }
}

void RequireRootUser() { RequireRootUser(kPasswdPath, ::getuid()); }

void RequireRootUser(const std::string& passwdPath, uid_t uid) {
  auto name = users::CurrentUserName(passwdPath, uid);
  if (!name) {
    logger::Error(name.error().Text());
    platform::ExitProcess(1);
  }
  if (*name != "root") {
    logger::Error("exiting, script needs to be run as root user,", {{"current_user", *name}});
    platform::ExitProcess(1);
  }
}

void RequirePuppetEnv() {
  RequireEnv("PUPPETCERT");
  RequireEnv("PUPPETPRIVKEY");
}

void RequireOSNameEnv() { RequireEnv("NAME"); }

std::expected<CertificateManagerCommands, platform::Error> CommandsForDistribution(
    std::string_view id) {
  if (id == "rhel" || id == "centos") {
    return CertificateManagerCommands{"yum repolist", "rpm -q ca-certificates openssl",
                                      "yum install -y ca-certificates openssl"};
  }
  if (id == "sles") {
    return CertificateManagerCommands{
        "zypper refresh",
        "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
        "zypper install -y ca-certificates openssl ca-certificates-cacert "
        "ca-certificates-mozilla"};
  }
  if (id == "debian" || id == "ubuntu") {
    return CertificateManagerCommands{"apt update", "dpkg-query -W ca-certificates openssl",
                                      "apt install -y ca-certificates", true};
  }
  return std::unexpected(platform::Error::Wrap("failed determining the os distribution",
                                               platform::Error("unknown distribution")));
}

std::expected<CertificateManagerCommands, platform::Error>
getCommandsForInstallingCACertificates() {
  const char* id = std::getenv("ID");
  return CommandsForDistribution(id == nullptr ? "" : id);
}

std::expected<CertificateManagerCommands, platform::Error> IsSupportedOS() {
  return getCommandsForInstallingCACertificates();
}

platform::Status UpdateRepositoryList(const CertificateManagerCommands& cmds) {
  return RunAndWait(cmds.updateRepoListCmd, cmds.noninteractiveFrontend);
}

platform::Status CheckAndInstallCaCertificates(const CertificateManagerCommands& cmds,
                                               const std::function<bool()>& stopped) {
  if (IsCaCertificateInstalled(cmds.checkCACertificatesCmd)) return std::nullopt;
  if (stopped && stopped()) return std::nullopt;
  return RunAndWait(cmds.installCACertificatesCmd, cmds.noninteractiveFrontend);
}

bool IsCaCertificateInstalled(const std::string& cmd) {
  auto pipe = exec::Pipe::Start(cmd);
  if (auto err = pipe->Wait()) {
    logger::Error("failed to determine if ca-certificates is installed", {{"error", *err}});
  }
  return pipe->ExitStatus() == 0;
}

}  // namespace helper
