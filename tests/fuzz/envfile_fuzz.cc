// Environment files and /etc/os-release. Whatever the text, the result is entries or an error;
// names never hold what would change their meaning in the environment; reading the text from a
// file gives the same as parsing it; and entries written back as NAME='value' lines parse into
// the same entries.
#include <string>

#include "fuzz_util.h"
#include "platform/envfile/envfile.h"

namespace {

// True when NAME='value' reads back as exactly this entry: a single-quoted value keeps every
// character up to the next quote not preceded by a backslash, and a carriage return before a
// newline is dropped from the whole text first.
bool WritableSingleQuoted(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  if (value.find('\'') != std::string::npos || value.find("\r\n") != std::string::npos) {
    return false;
  }
  if (!value.empty() && (value.back() == '\\' || value.back() == '\r')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  auto entries = envfile::ParseEnvFile(text);

  static fuzzutil::MemFile file;
  auto fromFile = envfile::ReadEnvFile(file.Set(text));
  FUZZ_CHECK(fromFile.has_value() == entries.has_value(), text);

  if (!entries) {
    FUZZ_CHECK(!entries.error().Text().empty(), text);
    FUZZ_CHECK(fromFile.error().Text() == entries.error().Text(), text);
    return 0;
  }
  FUZZ_CHECK(*fromFile == *entries, text);

  bool writable = true;
  for (const auto& [name, value] : *entries) {
    FUZZ_CHECK(name.find_first_of(std::string("=\n\0", 3)) == std::string::npos, name);
    writable = writable && WritableSingleQuoted(name, value);
  }
  if (!writable) return 0;

  std::string again;
  for (const auto& [name, value] : *entries) {
    again += "export " + name + "='" + value + "'\n";
  }
  auto reparsed = envfile::ParseEnvFile(again);
  FUZZ_CHECK(reparsed.has_value(), again);
  FUZZ_CHECK(*reparsed == *entries, again);
  return 0;
}
