// What the distribution lists as the reasons for a reboot: Debian's ".pkgs" list of packages, and
// needs-restarting's output (its "* name" lines); the input's first byte picks which (even: the
// list), the rest is the text, split into lines for needs-restarting. Whatever the text, the
// reasons are valid UTF-8, one line each, not empty, not repeated, at most the kept number and
// length; for a text that is valid UTF-8 with short lines they agree with a plain reading.
#include <algorithm>
#include <string>
#include <vector>

#include "cmd/tavrin-system-update/reboot_signal.h"
#include "fuzz_util.h"

namespace {

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Blanks and tabs off the front, then those and carriage returns off the end.
std::string Strip(std::string_view s) {
  s.remove_prefix(std::min(s.find_first_not_of(" \t"), s.size()));
  size_t last = s.find_last_not_of(" \t\r");
  return std::string(last == std::string_view::npos ? "" : s.substr(0, last + 1));
}

std::string Describe(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) out += r + "\n";
  return out;
}

void CheckReasons(const std::vector<std::string>& reasons) {
  FUZZ_CHECK(reasons.size() <= cmd::kRebootReasons, Describe(reasons));
  for (size_t i = 0; i < reasons.size(); ++i) {
    const std::string& r = reasons[i];
    FUZZ_CHECK(!r.empty() && r.find('\n') == std::string::npos, Describe(reasons));
    FUZZ_CHECK(fuzzutil::IsValidUTF8(r), r);
    FUZZ_CHECK(r.size() <= 3 * cmd::kRebootReasonBytes, r);
    FUZZ_CHECK(std::find(reasons.begin(), reasons.begin() + i, r) == reasons.begin() + i, r);
  }
}

void AddPlain(std::vector<std::string>& reasons, const std::string& r) {
  if (!r.empty() && reasons.size() < cmd::kRebootReasons &&
      std::find(reasons.begin(), reasons.end(), r) == reasons.end()) {
    reasons.push_back(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzzutil::Text(data + 1, size - 1);
  const std::vector<std::string> lines = Split(text);
  const bool plain = fuzzutil::IsValidUTF8(text) &&
                     std::all_of(lines.begin(), lines.end(), [](const std::string& l) {
                       return Strip(l).size() <= cmd::kRebootReasonBytes;
                     });
  std::vector<std::string> expected;
  std::vector<std::string> reasons;
  if (data[0] % 2 == 0) {
    reasons = cmd::RebootPackageList(text);
    CheckReasons(reasons);
    // Blanks are trimmed before the cut, which can end a long one in a blank.
    for (const std::string& r : reasons) {
      FUZZ_CHECK(r.front() != ' ' && r.front() != '\t', r);
      if (r.size() < cmd::kRebootReasonBytes) FUZZ_CHECK(r.back() != ' ' && r.back() != '\t', r);
    }
    for (const std::string& l : lines) AddPlain(expected, Strip(l));
  } else {
    reasons = cmd::NeedsRestartingReasons(lines);
    CheckReasons(reasons);
    for (const std::string& l : lines) {
      std::string s = Strip(l);
      if (s.starts_with("* ")) AddPlain(expected, s.substr(2));
    }
  }
  if (plain) FUZZ_CHECK(reasons == expected, Describe(reasons) + "--\n" + Describe(expected));
  return 0;
}
