/*
 * Checks what the host must offer before a run and carries out the package commands for the CA
 * certificates. The functions that end in Failure return a failed precondition as data, and the
 * Load and Require wrappers pass it to one function that logs it and ends the process. The process
 * environment is shared state: loading the os-release file supplies names such as ID and NAME that
 * the later checks and the choice of commands read, so it has to come first. The chosen command
 * set then goes to the refresh, check and install functions, which run its lines through
 * exec::Pipe.
 */
#include "helper/os.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <variant>

#include "helper/logger/logger.h"
#include "platform/envfile/envfile.h"
#include "platform/exec/pipe.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "platform/users/users.h"

namespace helper {
namespace {

bool IsSet(const char* name) { return std::getenv(name) != nullptr; }

std::optional<PreconditionFailure> EnvFailure(const char* name) {
  if (IsSet(name)) return std::nullopt;
  return PreconditionFailure{std::string(name) + " env variable not set", {}};
}

// Writes the failure's record and ends the process with status 1; returns when there is none.
// The record's source is the caller's.
void Require(const std::optional<PreconditionFailure>& failure,
             std::source_location loc = std::source_location::current()) {
  if (!failure) return;
  // The logger takes its attributes as an initializer list: these records have at most one.
  if (failure->attrs.empty()) {
    // An empty vector has no front(), so a failure without attributes needs this call of its own.
    logger::Error(failure->message, {}, loc);
  } else {
    logger::Error(failure->message, {failure->attrs.front()}, loc);
  }
  // Code after a Require call may count on the precondition, because a failure does not get past
  // this line.
  platform::ExitProcess(1);
}

std::string AttrText(const logger::Attr::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  return "null";
}

// Runs `line`, discards its output and gives the run's outcome.
platform::Status RunAndWait(const std::string& line) { return exec::Pipe::Start(line)->Wait(); }

// Runs `line` with DEBIAN_FRONTEND=noninteractive when `noninteractive`; the process's own value
// (or its absence) is back once the command has started, so later commands see what they saw
// before.
platform::Status RunAndWait(const std::string& line, bool noninteractive) {
  if (!noninteractive) return RunAndWait(line);
  const char* was = std::getenv("DEBIAN_FRONTEND");
  // The text is copied because the setenv below may change or free what getenv's pointer refers
  // to.
  const std::optional<std::string> saved =
      was != nullptr ? std::optional<std::string>(was) : std::nullopt;
  if (::setenv("DEBIAN_FRONTEND", "noninteractive", 1) != 0) {
    return platform::Error("set DEBIAN_FRONTEND: " + platform::ErrnoText(errno));
  }
  auto pipe = exec::Pipe::Start(line);
  // An empty value and an absent one are kept apart: the first is set again, the second removed.
  if (saved) {
    ::setenv("DEBIAN_FRONTEND", saved->c_str(), 1);
  } else {
    ::unsetenv("DEBIAN_FRONTEND");
  }
  return pipe->Wait();
}

}  // namespace

// For a user bob, RootUserFailure's record reads "exiting, script needs to be run as root user,
// (current_user: bob)".
std::string PreconditionFailure::Text() const {
  std::string text = message;
  for (const auto& attr : attrs) text += " (" + attr.key + ": " + AttrText(attr.value) + ")";
  return text;
}

std::optional<PreconditionFailure> OSReleaseFailure(const std::string& path) {
  if (auto err = envfile::LoadEnvFile(path)) {
    return PreconditionFailure{"error loading .env file", {{"error", *err}}};
  }
  return std::nullopt;
}

// The name found for uid decides, not the number 0. A lookup that fails counts as a failed
// precondition too, with the lookup's text as the message.
std::optional<PreconditionFailure> RootUserFailure(const std::string& passwdPath, uid_t uid) {
  auto name = users::CurrentUserName(passwdPath, uid);
  if (!name) return PreconditionFailure{name.error().Text(), {}};
  if (*name != "root") {
    return PreconditionFailure{"exiting, script needs to be run as root user,",
                               {{"current_user", *name}}};
  }
  return std::nullopt;
}

std::optional<PreconditionFailure> PuppetEnvFailure() {
  if (auto failure = EnvFailure("PUPPETCERT")) return failure;
  return EnvFailure("PUPPETPRIVKEY");
}

std::optional<PreconditionFailure> OSNameEnvFailure() { return EnvFailure("NAME"); }

void LoadOSReleaseEnv() { LoadOSReleaseEnv(kOSReleasePath); }

void LoadOSReleaseEnv(const std::string& path) { Require(OSReleaseFailure(path)); }

void RequireRootUser() { RequireRootUser(kPasswdPath, ::getuid()); }

void RequireRootUser(const std::string& passwdPath, uid_t uid) {
  Require(RootUserFailure(passwdPath, uid));
}

void RequirePuppetEnv() { Require(PuppetEnvFailure()); }

void RequireOSNameEnv() { Require(OSNameEnvFailure()); }

std::expected<CertificateManagerCommands, platform::Error> CommandsForDistribution(
    std::string_view id) {
  if (id == "rhel" || id == "centos") {
    // rpm -q exits with a non-zero status when one of the named packages is missing, so a single
    // absent package leads to the install of the whole list.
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
    // The last member makes RunAndWait set DEBIAN_FRONTEND for the refresh and the install, so
    // that package configuration does not stop to ask questions.
    return CertificateManagerCommands{"apt update", "dpkg-query -W ca-certificates openssl",
                                      "apt install -y ca-certificates", true};
  }
  return std::unexpected(platform::Error::Wrap("failed determining the os distribution",
                                               platform::Error("unknown distribution")));
}

std::expected<CertificateManagerCommands, platform::Error>
getCommandsForInstallingCACertificates() {
  const char* id = std::getenv("ID");
  // A null pointer must not reach the string_view parameter, whose construction from null is
  // undefined.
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
  // Asked after the check, so a stop that arrives while the check runs still prevents the install.
  // An empty std::function throws when called, hence the test before the call.
  if (stopped && stopped()) return std::nullopt;
  return RunAndWait(cmds.installCACertificatesCmd, cmds.noninteractiveFrontend);
}

bool IsCaCertificateInstalled(const std::string& cmd) {
  return IsCaCertificateInstalled(cmd, std::nullopt);
}

bool IsCaCertificateInstalled(const std::string& cmd,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto pipe = exec::Pipe::Start(cmd);
  // The error is logged but does not decide the result, which comes from the exit status below.
  // Without a deadline the wait has no time limit of its own.
  if (auto err = deadline ? pipe->WaitUntil(*deadline) : pipe->Wait()) {
    logger::Error("failed to determine if ca-certificates is installed", {{"error", *err}});
  }
  return pipe->ExitStatus() == 0;
}

}  // namespace helper
