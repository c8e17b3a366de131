// The package databases' listings the update run compares before and after an upgrade: dpkg's
// status file and rpm's list. The input's first byte picks the reader of each of the two texts
// that follow it, split at the first NUL (bit 0: the first is a status file, bit 1: the second).
// Whatever the texts, every name and version read is valid UTF-8 and not empty, and, for a text
// that is valid UTF-8, stands in it; what was read, written back as a listing of the same kind,
// reads the same; and the changes between the two are exactly the names whose versions differ, in
// name order, with the versions of the two.
#include <optional>
#include <set>
#include <string>

#include "cmd/tavrin-system-update/installed.h"
#include "fuzz_util.h"

namespace {

using cmd::InstalledPackages;

// True when a line of `text` starts with `prefix`.
bool LineStarts(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return true;
  return text.find("\n" + std::string(prefix)) != std::string_view::npos;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string Describe(const InstalledPackages& packages) {
  std::string out;
  for (const auto& [name, version] : packages) out += name + " = " + version + "\n";
  return out;
}

void CheckEntries(std::string_view text, const InstalledPackages& packages) {
  const bool valid = fuzzutil::IsValidUTF8(text);
  for (const auto& [name, version] : packages) {
    FUZZ_CHECK(!name.empty() && !version.empty(), Describe(packages));
    FUZZ_CHECK(fuzzutil::IsValidUTF8(name) && fuzzutil::IsValidUTF8(version), Describe(packages));
    FUZZ_CHECK(name.find('\n') == std::string::npos && version.find('\n') == std::string::npos,
               Describe(packages));
    if (!valid) continue;
    FUZZ_CHECK(text.find(version) != std::string_view::npos, version);
  }
}

InstalledPackages Dpkg(std::string_view text) {
  std::optional<InstalledPackages> packages = cmd::ParseDpkgStatus(text);
  if (!packages) {
    // Only a text that names no package at all is no status file.
    FUZZ_CHECK(!text.empty(), text);
    FUZZ_CHECK(!LineStarts(text, "Package:"), text);
    return {};
  }
  CheckEntries(text, *packages);
  FUZZ_CHECK(packages->size() <= Count(text, "Package:"), Describe(*packages));
  if (fuzzutil::IsValidUTF8(text)) {
    // The name is the package's, or the package's with ":" and its architecture.
    for (const auto& [name, version] : *packages) {
      bool found = text.find(name) != std::string_view::npos;
      for (size_t colon = name.find(':'); !found && colon != std::string::npos;
           colon = name.find(':', colon + 1)) {
        found = text.find(name.substr(0, colon)) != std::string_view::npos &&
                text.find(name.substr(colon + 1)) != std::string_view::npos;
      }
      FUZZ_CHECK(found, name);
    }
  }
  std::string written;
  for (const auto& [name, version] : *packages) {
    written += "Package: " + name + "\nStatus: install ok installed\nVersion: " + version + "\n\n";
  }
  auto again = cmd::ParseDpkgStatus(written);
  FUZZ_CHECK(again.has_value() && *again == *packages, written);
  return *packages;
}

InstalledPackages Rpm(std::string_view text) {
  InstalledPackages packages = cmd::ParseRpmList(text);
  CheckEntries(text, packages);
  for (const auto& [name, version] : packages) {
    FUZZ_CHECK(name.find(' ') == std::string::npos && !name.starts_with("gpg-pubkey."), name);
    if (fuzzutil::IsValidUTF8(text)) FUZZ_CHECK(text.find(name) != std::string_view::npos, name);
  }
  // Written back with an epoch of "(none)", which the reader leaves out.
  std::string written;
  for (const auto& [name, version] : packages) written += name + " (none):" + version + "\n";
  FUZZ_CHECK(cmd::ParseRpmList(written) == packages, written);
  return packages;
}

std::optional<std::string> Lookup(const InstalledPackages& packages, const std::string& name) {
  auto it = packages.find(name);
  if (it == packages.end()) return std::nullopt;
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  std::string_view text = fuzzutil::Text(data + 1, size - 1);
  size_t nul = text.find('\0');
  std::string_view first = text.substr(0, nul);
  std::string_view second = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  InstalledPackages before = (mode & 1) ? Dpkg(first) : Rpm(first);
  InstalledPackages after = (mode & 2) ? Dpkg(second) : Rpm(second);

  std::vector<cmd::PackageChange> changes = cmd::ChangedPackages(before, after);
  std::set<std::string> names;
  for (const auto& [name, version] : before) names.insert(name);
  for (const auto& [name, version] : after) names.insert(name);
  size_t differing = 0;
  for (const std::string& name : names) differing += Lookup(before, name) != Lookup(after, name);
  FUZZ_CHECK(changes.size() == differing, Describe(before) + "--\n" + Describe(after));
  for (size_t i = 0; i < changes.size(); ++i) {
    const cmd::PackageChange& c = changes[i];
    FUZZ_CHECK(i == 0 || changes[i - 1].name < c.name, c.name);
    FUZZ_CHECK(names.contains(c.name), c.name);
    FUZZ_CHECK(c.from == Lookup(before, c.name) && c.to == Lookup(after, c.name), c.name);
    FUZZ_CHECK(c.from != c.to, c.name);
  }
  FUZZ_CHECK(cmd::ChangedPackages(after, after).empty(), Describe(after));
  return 0;
}
