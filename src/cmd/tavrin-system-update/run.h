#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tavrin-system-update/hooks.h"
#include "cmd/tavrin-system-update/kernel.h"
#include "cmd/tavrin-system-update/laststate.h"
#include "cmd/tavrin-system-update/update.h"
#include "helper/commands.h"
#include "pkg/puppet/agent.h"
#include "platform/error.h"

namespace tavrin {
class TavrinClient;
}

namespace cmd {

inline constexpr char kRunPath[] = "/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin";
inline constexpr char kAgentDisabledLockFile[] =
    "/opt/puppetlabs/puppet/cache/state/agent_disabled.lock";
inline constexpr int kAgentWaitSeconds = 600;
inline constexpr char kNoopMode[] = "noop";
inline constexpr int kExporterPort = 63396;
inline constexpr char kAgentDisableMessage[] =
    "puppet has been disabled by the tavrin-system-update script.";
// The agent-disabled lock file is a small JSON object; anything larger is not the agent's.
inline constexpr size_t kLockFileLimit = 64 * 1024;

// How the agent is enabled again: a few attempts, a pause between them, all within one time limit
// after which the attempt in progress is ended and the run goes on.
struct EnableRetry {
  int attempts = 3;
  std::chrono::milliseconds pause{2000};
  std::chrono::milliseconds timeLimit{30000};
};

// The node's current service window.
struct ServiceWindow {
  bool IsWindowOpen = false;
  std::string WindowType;
  std::string Timezone;
};

// Host preconditions and the node preparation. The Require* operations and LoadOSReleaseEnv return
// only when their condition holds; otherwise they have written their record and ended the process
// with status 1.
class HostPreparation {
 public:
  virtual ~HostPreparation() = default;
  virtual void LoadOSReleaseEnv() = 0;
  virtual void RequireRootUser() = 0;
  virtual void RequirePuppetEnv() = 0;
  virtual void RequireOSNameEnv() = 0;
  virtual std::expected<helper::CertificateManagerCommands, platform::Error> IsSupportedOS() = 0;
  virtual platform::Status UpdateRepositoryList(const helper::CertificateManagerCommands& cmds) = 0;
  virtual platform::Status CheckAndInstallCaCertificates(
      const helper::CertificateManagerCommands& cmds) = 0;
};

// The objects one run builds once and keeps for its length.
struct RunObjects {
  std::shared_ptr<tavrin::TavrinClient> tavrinAPI;
  std::shared_ptr<puppet::Agent> puppetService;
};

// The management service: the run's objects and the service window.
class ManagementService {
 public:
  virtual ~ManagementService() = default;
  // Builds the client (notifications off), the remote-logged runner on it and the Puppet control
  // service on both. Sends nothing over the network.
  virtual RunObjects NewRunObjects() = 0;
  // The window, or an error after the step's own records.
  virtual std::expected<ServiceWindow, platform::Error> GetServiceWindowStatus(
      tavrin::TavrinClient& client) = 0;
  // No error means the management service accepted the close.
  virtual platform::Status CloseServiceWindow(tavrin::TavrinClient& client,
                                              const std::string& windowType,
                                              const std::string& timezone) = 0;
};

// The maintenance steps after the agent has been disabled.
class Maintenance {
 public:
  virtual ~Maintenance() = default;
  virtual platform::Status UpdateSystem(const std::string& distribution) = 0;
  // Asks the local security exporter for the count of pending updates: the count, nothing when the
  // exporter answered with an error status but named no error, or the error.
  virtual std::expected<std::optional<std::int64_t>, platform::Error>
  GetNumberOfPackageUpdates() = 0;
  virtual platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService,
                                                        bool reboot) = 0;
};

struct RunDependencies {
  HostPreparation& host;
  ManagementService& management;
  Maintenance& maintenance;
  std::string agentDisabledLockFile = kAgentDisabledLockFile;
  // Where the kernel images are, read on every run that passes its preconditions.
  std::string bootDirectory = kBootDirectory;
  // The operator's hooks, run inside an open window.
  std::string hooksDirectory = kHooksDirectory;
  // dpkg's database, for what the upgrade changed.
  std::string dpkgDatabaseDir = kDpkgDatabaseDir;
  // Where the last-run state goes; no state is written when its folder is empty.
  laststate::Places statePlaces = {};
};

// One update run. Returns when the run ends without ending the process; the failures of the
// preconditions and of the node preparation end the process with status 1. Once the agent has been
// disabled, every way out re-enables it through cleanup, exactly once. A termination signal during
// the disable or later is a stop request (see stop.h): the step in progress finishes, no further
// step starts, and the clean-up ends the process with status 1.
void RunUpdate(const RunDependencies& deps);

// Runs the pre-reboot hooks of the run (none before its window was found open); false, with the
// outcome "reboot-vetoed", when one failed or was not run.
bool PreRebootHooksAllow();

// Re-enables the agent (ReenableAgent; "unable to remove agent disable file and enable puppet
// agent" when that fails) and writes "ending tavrin-system-update script". After a stop request it
// first writes the stop record, and it ends the process with status 1 once it has finished.
void cleanup(puppet::Agent& puppetService);

// Enables the agent, trying again after a failure as `retry` allows; a warning record names each
// failed attempt. The error of the last attempt when none succeeded. The result goes into the
// last-run state.
platform::Status ReenableAgent(puppet::Agent& puppetService, const EnableRetry& retry);

// The "disabled_message" of the agent-disabled lock file's text, a JSON object; nothing when it
// is not one.
std::optional<std::string> DisableMessage(std::string_view lockText);

// True when the text of the agent-disabled lock file is a JSON object whose "disabled_message" is
// exactly this program's own disable message.
bool IsOwnDisableLock(std::string_view lockText);

// Runs the agent once in noop mode; no error when its exit code counts as success.
platform::Status HandlePuppetRun(puppet::Agent& puppetService);

}  // namespace cmd
