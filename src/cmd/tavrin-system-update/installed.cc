#include "cmd/tavrin-system-update/installed.h"

#include <chrono>
#include <new>

#include "platform/exec/pipe.h"
#include "platform/syserror.h"

namespace cmd {
namespace {

// A status file of a large node is a few MB.
constexpr size_t kStatusLimit = 256 * 1024 * 1024;
constexpr size_t kLineBytes = 4096;

// The packages, or a std::bad_alloc when memory runs out.
std::optional<InstalledPackages> ReadInstalledPackagesOrThrow(std::string_view distribution,
                                                              const std::string& dpkgDatabaseDir,
                                                              bool commandAllowed) {
  if (distribution == "debian" || distribution == "ubuntu") {
    auto text = platform::ReadFile(dpkgDatabaseDir + "/status", kStatusLimit);
    if (!text) return std::nullopt;
    return ParseDpkgStatus(*text);
  }
  if (!commandAllowed ||
      (distribution != "rhel" && distribution != "centos" && distribution != "sles")) {
    return std::nullopt;
  }
  std::string output;
  auto pipe = exec::Pipe::Start(kRpmListCommand, exec::Output::kStdoutOnly);
  auto outcome = pipe->ReadLinesUntil(
      std::chrono::steady_clock::now() + std::chrono::seconds(kRpmListSeconds),
      [&](std::string_view line) {
        output.append(line);
        output += '\n';
      },
      kLineBytes);
  if (outcome) return std::nullopt;
  return ParseRpmList(output);
}

}  // namespace

std::optional<InstalledPackages> ReadInstalledPackages(std::string_view distribution,
                                                       const std::string& dpkgDatabaseDir,
                                                       bool commandAllowed) {
  // Only for the record: a node short of memory (an address-space limit) goes on without it.
  try {
    return ReadInstalledPackagesOrThrow(distribution, dpkgDatabaseDir, commandAllowed);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace cmd
