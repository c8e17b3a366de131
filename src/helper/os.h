#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/commands.h"
#include "helper/logger/record.h"
#include "platform/error.h"

namespace helper {

inline constexpr char kOSReleasePath[] = "/etc/os-release";
inline constexpr char kPasswdPath[] = "/etc/passwd";

// A failed host precondition: the error record that ends a run, its message and attributes.
struct PreconditionFailure {
  std::string message;
  std::vector<logger::Attr> attrs;
  // The message, then each attribute as " (key: value)".
  std::string Text() const;
};

// The decisions behind the Require* operations below, without their records or exits: nothing
// when the precondition holds.
std::optional<PreconditionFailure> OSReleaseFailure(const std::string& path);
std::optional<PreconditionFailure> RootUserFailure(const std::string& passwdPath, uid_t uid);
std::optional<PreconditionFailure> PuppetEnvFailure();
std::optional<PreconditionFailure> OSNameEnvFailure();

// Loads "/etc/os-release" into the process environment; names already present keep their values.
// Returns only on success; otherwise writes the error record "error loading .env file" and ends
// the process with status 1. Call before any thread that reads the environment has started.
void LoadOSReleaseEnv();
// The same for the environment file at `path`. Nothing is set unless the whole file parsed.
void LoadOSReleaseEnv(const std::string& path);

// Returns only when the current user's name is "root"; otherwise writes an error record and ends
// the process with status 1.
void RequireRootUser();
// The same with the user looked up by `uid` in the passwd file at `passwdPath`.
void RequireRootUser(const std::string& passwdPath, uid_t uid);

// Returns only when PUPPETCERT and PUPPETPRIVKEY are both set (the empty text counts as set);
// otherwise writes "<NAME> env variable not set" for the first one missing and ends the process
// with status 1.
void RequirePuppetEnv();

// Returns only when NAME is set; otherwise writes "NAME env variable not set" and ends the process
// with status 1.
void RequireOSNameEnv();

// The package-tool commands of the distribution named by ID ("rhel", "centos", "sles", "debian",
// "ubuntu", matched exactly; an unset ID reads as empty), or the error
// "failed determining the os distribution: unknown distribution".
std::expected<CertificateManagerCommands, platform::Error> IsSupportedOS();
std::expected<CertificateManagerCommands, platform::Error> getCommandsForInstallingCACertificates();

// The profile of one distribution id, as above.
std::expected<CertificateManagerCommands, platform::Error> CommandsForDistribution(
    std::string_view id);

// Runs the refresh command and waits for it; its output is discarded. No error after exit status
// 0, else the run's error unchanged.
platform::Status UpdateRepositoryList(const CertificateManagerCommands& cmds);

// Runs the check command and, when it does not report the certificates as installed, the install
// command, whose run's error is returned unchanged. No error when nothing had to be installed, or
// when `stopped` (when given) is true once the check has ended: the install is then not started.
platform::Status CheckAndInstallCaCertificates(const CertificateManagerCommands& cmds,
                                               const std::function<bool()>& stopped = {});

// Runs `cmd` and waits for it; true exactly when its exit status reads 0 (so also when it could not
// be started or a signal ended it). Any error of the run is logged first as
// "failed to determine if ca-certificates is installed".
bool IsCaCertificateInstalled(const std::string& cmd);
// The same, but a command still running at `deadline` is ended and counts as not installed.
bool IsCaCertificateInstalled(const std::string& cmd,
                              std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace helper
