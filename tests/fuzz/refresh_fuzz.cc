// What a package-list refresh printed, read for the lines that say lists could not be fetched.
// Whatever the text, the answer is valid UTF-8 within its bounds, and each of its lines is a line
// of the input without the blanks around it, in the input's order (the last one possibly cut
// short).
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "helper/refresh.h"

namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (;;) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? nl : nl - at));
    if (nl == std::string::npos) return lines;
    at = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  std::string found = helper::RefreshFailureLines(text);
  FUZZ_CHECK(fuzzutil::IsValidUTF8(found), found);
  // The cut to the byte bound can end in a replaced partial character (three bytes).
  FUZZ_CHECK(found.size() <= helper::kRefreshFailureBytes + 3, found);
  if (found.empty()) return 0;
  std::vector<std::string> lines = Split(found);
  FUZZ_CHECK(lines.size() <= helper::kRefreshFailureLines, found);
  if (!fuzzutil::IsValidUTF8(text)) return 0;  // replaced bytes no longer stand in the input
  size_t from = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    FUZZ_CHECK(!lines[i].empty(), found);
    size_t at = text.find(lines[i], from);
    FUZZ_CHECK(at != std::string_view::npos || last, found);
    if (at != std::string_view::npos) from = at + lines[i].size();
  }
  return 0;
}
