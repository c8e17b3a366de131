#include "cmd/tavrin-system-update/bootloader.h"

#include <algorithm>
#include <string_view>

#include "platform/lines.h"
#include "platform/syserror.h"
#include "platform/utf8.h"

namespace cmd {
namespace {

// GRUB's environment block is 1 KiB; a settings file is a few.
constexpr size_t kFileLimit = 64 * 1024;

}  // namespace

std::string GrubValue(std::string_view text, std::string_view key) {
  for (std::string_view line : platform::LinesOf(text)) {
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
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
