#include "cmd/tavrin-system-update/bootloader.h"

#include <string_view>

#include "platform/syserror.h"
#include "platform/utf8.h"

namespace cmd {
namespace {

// GRUB's environment block is 1 KiB; a settings file is a few.
constexpr size_t kFileLimit = 64 * 1024;

}  // namespace

std::string GrubValue(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      line.remove_prefix(key.size() + 1);
      return platform::ToValidUTF8(line.substr(0, kGrubValueBytes));
    }
  }
  return "";
}

std::string BootLoaderDefault(const BootLoaderFiles& files) {
  for (const std::string& path : files.grubEnvironment) {
    auto text = platform::ReadFile(path, kFileLimit);
    if (!text) continue;
    std::string entry = GrubValue(*text, "saved_entry");
    if (!entry.empty()) return "saved_entry=" + entry + " (" + path + ")";
  }
  if (auto text = platform::ReadFile(files.grubDefaults, kFileLimit)) {
    std::string value = GrubValue(*text, "GRUB_DEFAULT");
    if (!value.empty()) return "GRUB_DEFAULT=" + value + " (" + files.grubDefaults + ")";
  }
  return "unknown";
}

}  // namespace cmd
