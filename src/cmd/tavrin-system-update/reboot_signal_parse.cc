// The readers of what the distribution lists as reasons for a reboot, apart from the code that
// reads the file and starts the query.
#include <string_view>

#include "cmd/tavrin-system-update/reboot_signal.h"
#include "platform/lines.h"
#include "platform/utf8.h"

namespace cmd {
namespace {

std::string Trimmed(std::string_view line) {
  return platform::ToValidUTF8(platform::TrimLine(line).substr(0, kRebootReasonBytes));
}

void AddReason(std::vector<std::string>& reasons, std::string reason) {
  if (reason.empty() || reasons.size() >= kRebootReasons) return;
  for (const std::string& r : reasons) {
    if (r == reason) return;
  }
  reasons.push_back(std::move(reason));
}

}  // namespace

std::vector<std::string> RebootPackageList(std::string_view text) {
  std::vector<std::string> reasons;
  for (std::string_view line : platform::LinesOf(text)) AddReason(reasons, Trimmed(line));
  return reasons;
}

std::vector<std::string> NeedsRestartingReasons(const std::vector<std::string>& lines) {
  std::vector<std::string> reasons;
  // needs-restarting lists what was updated as " * name" lines.
  for (const std::string& line : lines) {
    std::string text = Trimmed(line);
    if (text.starts_with("* ")) AddReason(reasons, text.substr(2));
  }
  return reasons;
}

}  // namespace cmd
