#pragma once

#include <expected>
#include <memory>
#include <string>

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
  // Asks the local security exporter for the count of pending updates; only failure matters.
  virtual platform::Status GetNumberOfPackageUpdates() = 0;
  virtual platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService,
                                                        bool reboot) = 0;
};

struct RunDependencies {
  HostPreparation& host;
  ManagementService& management;
  Maintenance& maintenance;
  std::string agentDisabledLockFile = kAgentDisabledLockFile;
};

// One update run. Returns when the run ends without ending the process; the failures of the
// preconditions and of the node preparation end the process with status 1. Once the agent has been
// disabled, every way out re-enables it through cleanup, exactly once.
void RunUpdate(const RunDependencies& deps);

// Re-enables the agent and writes "ending tavrin-system-update script".
void cleanup(puppet::Agent& puppetService);

// Runs the agent once in noop mode; no error when its exit code counts as success.
platform::Status HandlePuppetRun(puppet::Agent& puppetService);

}  // namespace cmd
