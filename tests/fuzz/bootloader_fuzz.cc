// What the boot loader starts by default: GRUB's environment block and its settings file. The
// input is the block, a NUL, and the settings. Whatever the texts, a value read is valid UTF-8 of
// at most the kept length, on one line; for texts that are valid UTF-8 it agrees with a plain
// reading (the first line, blanks in front left out, that starts with the name and "="); and the
// default read from the files as such says the block's saved entry, else the settings' default,
// each with its file, else "unknown".
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tavrin-system-update/bootloader.h"
#include "fuzz_util.h"

namespace {

// The value after "key=" of the first line that starts with it after blanks, or none.
std::optional<std::string_view> PlainValue(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line =
        text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (line.starts_with(std::string(key) + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

std::string Value(std::string_view text, std::string_view key) {
  std::string value = cmd::GrubValue(text, key);
  FUZZ_CHECK(fuzzutil::IsValidUTF8(value), value);
  FUZZ_CHECK(value.find('\n') == std::string::npos, value);
  // A byte that is no UTF-8 becomes a replacement character of three bytes.
  FUZZ_CHECK(value.size() <= 3 * cmd::kGrubValueBytes, value);
  if (!fuzzutil::IsValidUTF8(text)) return value;
  std::optional<std::string_view> plain = PlainValue(text, key);
  if (!plain) {
    FUZZ_CHECK(value.empty(), value);
  } else if (plain->size() <= cmd::kGrubValueBytes) {
    FUZZ_CHECK(value == *plain, value);
  } else {
    // Cut to the kept length; the bytes of a character cut in two (at most three) are replaced.
    std::string_view kept = plain->substr(0, cmd::kGrubValueBytes - 3);
    FUZZ_CHECK(value.starts_with(kept), value);
    FUZZ_CHECK(value.size() <= kept.size() + 3 * 3, value);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  size_t nul = text.find('\0');
  std::string_view block = text.substr(0, nul);
  std::string_view settings = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  std::string entry = Value(block, "saved_entry");
  std::string fallback = Value(settings, "GRUB_DEFAULT");

  static fuzzutil::MemFile blockFile, settingsFile;
  cmd::BootLoaderFiles files;
  files.grubEnvironment[0] = "/proc/self/fd/-1/grubenv";  // missing: the next one is read
  files.grubEnvironment[1] = blockFile.Set(block);
  files.grubDefaults = settingsFile.Set(settings);
  std::string expected =
      !entry.empty()      ? "saved_entry=" + entry + " (" + files.grubEnvironment[1] + ")"
      : !fallback.empty() ? "GRUB_DEFAULT=" + fallback + " (" + files.grubDefaults + ")"
                          : "unknown";
  // A file over the size limit is not read at all.
  if (block.size() <= 64 * 1024 && settings.size() <= 64 * 1024) {
    FUZZ_CHECK(cmd::BootLoaderDefault(files) == expected, expected);
  }
  return 0;
}
