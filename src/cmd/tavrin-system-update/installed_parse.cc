// The readers of the package databases' listings and the comparison of two of them, apart from
// the code that reads the files and starts the commands.
#include <algorithm>

#include "cmd/tavrin-system-update/installed.h"
#include "platform/lines.h"
#include "platform/utf8.h"

namespace cmd {

std::optional<InstalledPackages> ParseDpkgStatus(std::string_view text) {
  InstalledPackages packages;
  std::string_view package, architecture, version, status;
  bool sawPackage = false;
  auto end = [&] {
    if (!package.empty() && !version.empty()) {
      // The third word of "Status: install ok installed" is the package's state.
      std::string_view state = status.substr(std::min(status.rfind(' ') + 1, status.size()));
      if (!state.empty() && state != "not-installed" && state != "config-files") {
        std::string name(package);
        if (!architecture.empty() && architecture != "all") name += ":" + std::string(architecture);
        packages[platform::ToValidUTF8(name)] = platform::ToValidUTF8(version);
      }
    }
    package = architecture = version = status = {};
  };
  for (std::string_view line : platform::LinesOf(text)) {
    if (platform::TrimLine(line).empty()) {
      end();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation line
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view field = line.substr(0, colon),
                     value = platform::TrimLine(line.substr(colon + 1));
    if (field == "Package") {
      package = value;
      sawPackage = true;
    } else if (field == "Architecture") {
      architecture = value;
    } else if (field == "Version") {
      version = value;
    } else if (field == "Status") {
      status = value;
    }
  }
  end();
  if (!sawPackage && !platform::TrimLine(text).empty()) return std::nullopt;
  return packages;
}

InstalledPackages ParseRpmList(std::string_view text) {
  InstalledPackages packages;
  for (std::string_view line : platform::LinesOf(text)) {
    line = platform::TrimLine(line);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0) continue;
    std::string_view name = line.substr(0, blank),
                     version = platform::TrimLine(line.substr(blank + 1));
    if (version.starts_with("(none):")) version.remove_prefix(7);
    if (name.starts_with("gpg-pubkey.") || version.empty()) continue;
    packages[platform::ToValidUTF8(name)] = platform::ToValidUTF8(version);
  }
  return packages;
}

std::vector<PackageChange> ChangedPackages(const InstalledPackages& before,
                                           const InstalledPackages& after) {
  std::vector<PackageChange> changes;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      changes.push_back({b->first, b->second, std::nullopt});
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      changes.push_back({a->first, std::nullopt, a->second});
      ++a;
    } else {
      if (a->second != b->second) changes.push_back({a->first, b->second, a->second});
      ++a;
      ++b;
    }
  }
  return changes;
}

}  // namespace cmd
