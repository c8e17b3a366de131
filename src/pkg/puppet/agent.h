#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace puppet {

// Control of the node's Puppet agent.
class Agent {
 public:
  virtual ~Agent() = default;

  // Re-enables the agent; an error when the agent command failed.
  virtual platform::Status EnableAgent() = 0;
  // Like EnableAgent, but an agent command still running at `deadline` is ended and the result is
  // an error.
  virtual platform::Status EnableAgentBy(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return EnableAgent();
  }
  // Disables the agent with a message; an error when the agent command failed.
  virtual platform::Status DisableAgent(const std::string& msg) = 0;
  // Runs the agent once in the given mode ("noop") and gives its exit code.
  virtual int RunAgent(bool remoteLog, const std::string& noopMode) = 0;
  // True while an agent run holds its lock file.
  virtual bool IsAgentRunning() = 0;
  // Returns when no agent run is in progress, or after about `timeoutSeconds`.
  virtual void WaitForAgent(int timeoutSeconds) = 0;
};

// Runs one shell command on the node with each line of its output streamed to the log-stream
// server under the node certname. Ends the process when the command cannot run or fails.
class RemoteLogger {
 public:
  virtual ~RemoteLogger() = default;
  virtual void RemoteLogTavrin(const std::vector<std::string>& command,
                               const std::string& certname) = 0;
};

}  // namespace puppet
