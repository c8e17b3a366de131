#include "pkg/puppet/puppet.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "helper/identity.h"
#include "helper/logger/logger.h"
#include "platform/exec/pipe.h"
#include "platform/syserror.h"

namespace puppet {

Service::Service(std::shared_ptr<tavrin::TavrinClient> apiClient,
                 std::shared_ptr<RemoteLogger> vornel, std::string certName, std::string lockFile,
                 std::chrono::milliseconds checkInterval, std::string procDir)
    : apiClient_(std::move(apiClient)),
      vornel_(std::move(vornel)),
      certName_(std::move(certName)),
      lockFile_(std::move(lockFile)),
      checkInterval_(checkInterval),
      procDir_(std::move(procDir)) {}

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

namespace {

// A catalog-run lock is a few digits; anything much larger is not the agent's.
constexpr size_t kLockTextLimit = 4096;

// The process id that the lock's text names: decimal digits with blanks around them; nothing for
// any other text.
std::optional<long> lockPid(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<long> Service::StaleLockPid() const {
  struct stat st;
  // Read only a regular file: opening a FIFO would wait for a writer.
  if (::stat(lockFile_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = platform::ReadFile(lockFile_, kLockTextLimit);
  if (!text) return std::nullopt;
  auto pid = lockPid(*text);
  if (!pid) return std::nullopt;
  // Without a process file system nothing can be told: the lock is waited for.
  if (::stat((procDir_ + "/self").c_str(), &st) != 0) return std::nullopt;
  const std::string process = procDir_ + "/" + std::to_string(*pid);
  auto cmdline = platform::ReadFile(process + "/cmdline", kLockTextLimit);
  if (!cmdline) {
    // Gone, or not readable: only a process that is gone makes the lock stale.
    return ::stat(process.c_str(), &st) != 0 && errno == ENOENT ? pid : std::nullopt;
  }
  // An agent's command line names the program ("/usr/bin/puppet agent", "puppet agent: applying
  // configuration"); a process id taken by another program, or a zombie's empty line, is not one.
  return cmdline->find("puppet") == std::string::npos ? pid : std::nullopt;
}

void Service::WaitForAgent(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (true) {
    if (!IsAgentRunning()) return;
    if (auto pid = StaleLockPid()) {
      logger::Warn("puppet lock file is stale, not waiting",
                   {{"path", lockFile_}, {"pid", static_cast<std::int64_t>(*pid)}});
      return;
    }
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
