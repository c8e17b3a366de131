// The package tools' own files that the check reads for held and installed packages: dpkg's
// status file, zypper's locks, yum's and dnf's excludes, a versionlock list and rpm's list of
// installed packages; the input's first byte, modulo 5, picks the reader. Whatever the text, every
// name read is not empty and stands in the text, as does every version, without the blanks around
// it where the reader trims them; and what was read, written back in the file's form, reads the
// same.
#include <string>
#include <vector>

#include "cmd/tavrin-system-update-check/packages.h"
#include "fuzz_util.h"

namespace {

bool Has(std::string_view text, const std::string& what) {
  return text.find(what) != std::string_view::npos;
}

// Not empty, and without the blanks that the reader trims at either end.
bool Trimmed(const std::string& s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  return !s.empty() && kBlanks.find(s.front()) == std::string_view::npos &&
         kBlanks.find(s.back()) == std::string_view::npos;
}

void Dpkg(std::string_view text) {
  std::vector<check::DpkgPackage> found = check::ParseDpkgStatus(text);
  std::string written;
  for (const check::DpkgPackage& p : found) {
    FUZZ_CHECK(Trimmed(p.name) && Has(text, p.name), p.name);
    FUZZ_CHECK(p.version.empty() || (Trimmed(p.version) && Has(text, p.version)), p.version);
    FUZZ_CHECK(!p.held || Has(text, "hold"), p.name);
    written += "Package: " + p.name + "\nStatus: " + (p.held ? "hold" : "install") +
               " ok half-configured\n";
    if (!p.version.empty()) written += "Version: " + p.version + "\n";
    written += "\n";
  }
  FUZZ_CHECK(check::ParseDpkgStatus(written) == found, written);
}

void Locks(std::string_view text) {
  std::vector<std::string> found = check::ParseZyppLocks(text);
  std::string written;
  for (const std::string& name : found) {
    FUZZ_CHECK(Trimmed(name) && Has(text, name), name);
    written += "type: package\nmatch_type: glob\nsolvable_name: " + name + "\n\n";
  }
  FUZZ_CHECK(check::ParseZyppLocks(written) == found, written);
}

void Excludes(std::string_view text) {
  std::vector<std::string> found = check::ParseYumExcludes(text);
  // Each followed by a comma: a pattern may end in a carriage return.
  std::string written = "[main]\nexclude=";
  for (const std::string& pattern : found) {
    FUZZ_CHECK(!pattern.empty() && pattern.find_first_of(" \t,") == std::string::npos, pattern);
    FUZZ_CHECK(Has(text, pattern), pattern);
    written += pattern + ",";
  }
  FUZZ_CHECK(check::ParseYumExcludes(written) == found, written);
}

void Versionlock(std::string_view text) {
  std::vector<std::string> found = check::ParseVersionlockList(text);
  std::string written;
  for (const std::string& name : found) {
    FUZZ_CHECK(!name.empty() && Has(text, name + "-"), name);
    FUZZ_CHECK(name.find('\n') == std::string::npos, name);
    // With an epoch, which the reader takes off the front.
    written += "0:" + name + "-5.1.8-6.el9.*\n";
  }
  FUZZ_CHECK(check::ParseVersionlockList(written) == found, written);
}

void RpmInstalled(std::string_view text) {
  std::vector<check::RpmPackage> found = check::ParseRpmInstalled(text);
  std::string written;
  for (const check::RpmPackage& p : found) {
    FUZZ_CHECK(!p.name.empty() && p.arch.find('.') == std::string::npos, p.name);
    FUZZ_CHECK(Has(text, p.arch.empty() ? p.name : p.name + "." + p.arch), p.name);
    FUZZ_CHECK(!p.version.empty() && Has(text, p.version), p.version);
    for (const std::string* s : {&p.name, &p.arch, &p.version}) {
      FUZZ_CHECK(s->find_first_of(" \t") == std::string::npos, *s);
    }
    // The last dot splits the architecture off, so a name keeps its own dots.
    // A blank at the end: a version may end in a carriage return.
    written += p.name + "." + p.arch + " " + p.version + " \n";
  }
  std::vector<check::RpmPackage> again = check::ParseRpmInstalled(written);
  FUZZ_CHECK(again.size() == found.size(), written);
  for (size_t i = 0; i < found.size(); ++i) {
    FUZZ_CHECK(again[i].name == found[i].name && again[i].arch == found[i].arch &&
                   again[i].version == found[i].version,
               written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzzutil::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      Dpkg(text);
      break;
    case 1:
      Locks(text);
      break;
    case 2:
      Excludes(text);
      break;
    case 3:
      Versionlock(text);
      break;
    default:
      RpmInstalled(text);
      break;
  }
  return 0;
}
