/*
 * Controls the Puppet agent by running its command line and by looking for the lock file of a run
 * in progress. Enabling, disabling and local runs start a child process and turn its outcome into
 * a Status or an exit code. Remote runs and reports of an absent or uncheckable lock file go
 * through the RemoteLogger under the node's certname. WaitForAgent polls IsAgentRunning, so a wait
 * produces those same reports.
 */
#include "pkg/puppet/puppet.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "helper/identity.h"
#include "helper/logger/logger.h"
#include "platform/exec/pipe.h"
#include "platform/syserror.h"

namespace puppet {

Service::Service(std::shared_ptr<tavrin::TavrinClient> apiClient,
                 std::shared_ptr<RemoteLogger> vornel, std::string certName, std::string lockFile,
                 std::chrono::milliseconds checkInterval)
    : apiClient_(std::move(apiClient)),
      vornel_(std::move(vornel)),
      certName_(std::move(certName)),
      lockFile_(std::move(lockFile)),
      checkInterval_(checkInterval) {}

platform::Status Service::EnableAgent() {
  if (auto err = exec::Pipe::Start("puppet agent --enable")->Wait()) {
    return platform::Error::Wrap("failed to enable puppet agent", *err);
  }
  logger::Info("successfully enabled puppet");
  return std::nullopt;
}

platform::Status Service::EnableAgentBy(std::chrono::steady_clock::time_point deadline) {
  if (auto err = exec::Pipe::Start("puppet agent --enable")->WaitUntil(deadline)) {
    return platform::Error::Wrap("failed to enable puppet agent", *err);
  }
  logger::Info("successfully enabled puppet");
  return std::nullopt;
}

platform::Status Service::DisableAgent(const std::string& msg) {
  // The single quotes keep a message with blanks together as one argument.
  if (auto err = exec::Pipe::Start("puppet agent --disable '" + msg + "'")->Wait()) {
    return platform::Error::Wrap("failed to disable puppet agent", *err);
  }
  logger::Info("successfully disabled puppet");
  return std::nullopt;
}

int Service::RunAgent(bool remoteLog, const std::string& noopMode) {
  // The mode turns into a flag: "noop" gives "puppet agent -t --noop --detailed-exitcodes".
  const std::string cmd = "puppet agent -t --" + noopMode + " --detailed-exitcodes";
  if (remoteLog) {
    vornel_->RemoteLogTavrin({cmd}, certName_);
    // The runner ends the process on failure, so getting here counts as success.
    return 0;
  }
  logger::Info("running puppet agent", {{"mode", noopMode}});
  auto pipe = exec::Pipe::Start(cmd);
  // Output is drained before the wait. A failed copy is only logged, and the command's own outcome
  // still decides the result.
  if (auto err = pipe->CopyToStdout()) logger::Error("stdout error", {{"error", *err}});
  auto err = pipe->Wait();
  if (!err) return 0;
  // Any nonzero status lands here, so an exit with 2 is logged as a failure and returned as 2.
  logger::Error("puppet run failed", {{"error", *err}});
  int status = pipe->ExitStatus();
  // An agent that could not be started or was ended by a signal has no exit status; it must not
  // pass for a successful run.
  return status != 0 ? status : -1;
}

bool Service::IsAgentRunning() {
  struct stat st;
  // Existence alone counts; the file's content is not read.
  if (::stat(lockFile_.c_str(), &st) == 0) return true;
  if (errno == ENOENT) {
    logger::Debug("puppet lock file not found");
    vornel_->RemoteLogTavrin({"echo lock file not found"}, certName_);
  } else {
    // A lock that cannot be checked is reported differently from a missing one, but both count as
    // not running.
    logger::Debug("error checking lock file",
                  {{"error", platform::PathError("stat", lockFile_, errno)}});
    vornel_->RemoteLogTavrin({"echo error checking lock file"}, certName_);
  }
  return false;
}

void Service::WaitForAgent(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (true) {
    if (!IsAgentRunning()) return;
    // Tested after the lock check and before the sleep, so the wait can overrun. With a timeout of
    // 12 seconds and an interval of 5, checks fall at about 0, 5, 10 and 15, and the last one
    // gives up.
    if (std::chrono::steady_clock::now() > deadline) {
      logger::Warn("puppet still running, aborting wait");
      return;
    }
    std::this_thread::sleep_for(checkInterval_);
  }
}

std::shared_ptr<Service> NewService(std::shared_ptr<tavrin::TavrinClient> apiClient,
                                    std::shared_ptr<RemoteLogger> vornel) {
  return std::make_shared<Service>(std::move(apiClient), std::move(vornel), helper::GetCertname());
}

}  // namespace puppet
