/*
 * Answers whether the distribution wants a reboot, from a marker file on Debian and Ubuntu or from
 * a command run under a deadline on RHEL, CentOS and SLES. An empty optional means there is no
 * answer, which callers must keep apart from a signal whose required is false.
 */
#include "cmd/tavrin-system-update/reboot_signal.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "helper/logger/logger.h"
#include "platform/exec/pipe.h"
#include "platform/syserror.h"

namespace cmd {
namespace {

constexpr size_t kListLimit = 64 * 1024;

}  // namespace

std::optional<RebootSignal> ReadRebootRequiredFile(std::string_view distribution,
                                                   const std::string& file) {
  if (distribution != "debian" && distribution != "ubuntu") return std::nullopt;
  RebootSignal signal;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return signal;
    return std::nullopt;  // cannot tell
  }
  signal.required = true;
  // The marker alone decides; a list that cannot be read just leaves the reasons empty.
  if (auto list = platform::ReadFile(file + ".pkgs", kListLimit)) {
    signal.reasons = RebootPackageList(*list);
  }
  return signal;
}

std::optional<RebootSignal> QueryRebootSignal(std::string_view distribution) {
  const char* command = nullptr;
  int requiredStatus = 0;
  if (distribution == "rhel" || distribution == "centos") {
    command = "needs-restarting -r";
    requiredStatus = 1;
  } else if (distribution == "sles") {
    command = "zypper needs-rebooting";
    requiredStatus = 102;
  } else {
    return std::nullopt;
  }
  RebootSignal signal;
  std::vector<std::string> lines;
  auto pipe = exec::Pipe::Start(command, exec::Output::kStdoutOnly);
  auto outcome = pipe->ReadLinesUntil(
      std::chrono::steady_clock::now() + std::chrono::seconds(kRebootQuerySeconds),
      [&](std::string_view line) {
        // Lines past the first 200 are dropped here, which bounds the memory a talkative tool can
        // take.
        if (lines.size() < 200) lines.emplace_back(line);
      },
      kRebootReasonBytes);
  // A nonzero exit also arrives as an error, so the status separates an answer from a failure:
  // needs-restarting ending with 1 goes on as required, while a status such as 2 gives nothing.
  if (outcome && pipe->ExitStatus() != requiredStatus) {
    logger::Debug("unable to ask the distribution whether a reboot is required",
                  {{"command", std::string(command)}, {"error", *outcome}});
    return std::nullopt;
  }
  signal.required = outcome.has_value();
  if (signal.required) signal.reasons = NeedsRestartingReasons(lines);
  return signal;
}

std::optional<RebootSignal> RebootSignalNow(std::string_view distribution) {
  // A Debian marker that cannot be examined falls through to the query, which has no command for
  // Debian, so the result stays empty.
  if (auto signal = ReadRebootRequiredFile(distribution)) return signal;
  return QueryRebootSignal(distribution);
}

}  // namespace cmd
