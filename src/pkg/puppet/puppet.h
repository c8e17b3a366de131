#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/puppet/agent.h"

namespace tavrin {
class TavrinClient;
}

namespace puppet {

inline constexpr char kAgentLockFile[] =
    "/opt/puppetlabs/puppet/cache/state/agent_catalog_run.lock";
inline constexpr std::chrono::seconds kAgentCheckInterval{5};

// Drives the node's Puppet agent through its command-line program "puppet". The lock-file check
// reports what it finds through the remote-logged runner.
class Service : public Agent {
 public:
  Service(std::shared_ptr<tavrin::TavrinClient> apiClient, std::shared_ptr<RemoteLogger> vornel,
          std::string certName, std::string lockFile = kAgentLockFile,
          std::chrono::milliseconds checkInterval = kAgentCheckInterval,
          std::string procDir = "/proc");

  // "puppet agent --enable"; the error wraps the command's outcome.
  platform::Status EnableAgent() override;
  platform::Status EnableAgentBy(std::chrono::steady_clock::time_point deadline) override;
  // "puppet agent --disable '<msg>'": the message reaches the agent as one argument.
  platform::Status DisableAgent(const std::string& msg) override;
  // "puppet agent -t --<mode> --detailed-exitcodes", its output copied to standard output, or
  // through the remote-logged runner (then 0). The agent's exit status; -1 when the agent could
  // not be started or did not exit normally, which never counts as success.
  int RunAgent(bool remoteLog, const std::string& noopMode) override;
  bool IsAgentRunning() override;
  // Checks every interval until no run holds the lock; gives up with a warning at the first check
  // after `timeoutSeconds` have passed. A stale lock (StaleLockPid) is not waited for: a warning
  // names it and the process id.
  void WaitForAgent(int timeoutSeconds) override;

  // The process id in the lock file when no Puppet agent has it: no process of that id exists, or
  // its command line does not name puppet (an agent that crashed left the lock, and the id went
  // to another program). Nothing when the lock holds no process id or an agent has it.
  std::optional<long> StaleLockPid() const;

  const std::string& certName() const { return certName_; }

 private:
  std::shared_ptr<tavrin::TavrinClient> apiClient_;
  std::shared_ptr<RemoteLogger> vornel_;
  std::string certName_;
  std::string lockFile_;
  std::chrono::milliseconds checkInterval_;
  std::string procDir_;
};

// A Service on the client and runner, with the node certname looked up now.
std::shared_ptr<Service> NewService(std::shared_ptr<tavrin::TavrinClient> apiClient,
                                    std::shared_ptr<RemoteLogger> vornel);

}  // namespace puppet
