// The passwd file. The input's first byte picks the user id looked up (root, 1000, or a number
// from the input), the rest is the file. Whatever the file, the name found agrees with a plain
// reading of it: the first line, blanks around it trimmed, that is not a comment and has at least
// seven ":"-separated fields, the user id in decimal, a numeric group id and a name that is not
// empty and does not begin with "+" or "-"; else the USER fallback.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "platform/users/users.h"

namespace {

constexpr char kFallback[] = "fallback-user";

bool Numeric(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 19) return false;
  if (s.size() < 19) return true;
  return s <= (negative ? std::string_view("9223372036854775808")
                        : std::string_view("9223372036854775807"));
}

std::string Reference(std::string_view file, uid_t uid) {
  const std::string uidText = std::to_string(uid);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  size_t start = 0;
  while (start <= file.size()) {
    size_t eol = file.find('\n', start);
    std::string_view line = file.substr(start, eol == std::string_view::npos ? eol : eol - start);
    start = eol == std::string_view::npos ? file.size() + 1 : eol + 1;
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> f;
    for (size_t s = 0;;) {
      size_t c = line.find(':', s);
      f.push_back(line.substr(s, c == std::string_view::npos ? c : c - s));
      if (c == std::string_view::npos) break;
      s = c + 1;
    }
    if (f.size() < 7 || f[0].empty() || f[0].front() == '+' || f[0].front() == '-') continue;
    if (f[2] == uidText && Numeric(f[3])) return std::string(f[0]);
  }
  return kFallback;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("USER", kFallback, 1);
  setenv("HOME", "/home/fallback", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  uid_t uid = data[0] < 128 ? 0 : data[0] < 192 ? 1000 : static_cast<uid_t>(data[0]) * 7919u;
  std::string_view file = fuzzutil::Text(data + 1, size - 1);
  static fuzzutil::MemFile memfile;
  auto name = users::CurrentUserName(memfile.Set(file), uid);
  FUZZ_CHECK(name.has_value(), name.error().Text());
  FUZZ_CHECK(*name == Reference(file, uid), *name + " for uid " + std::to_string(uid));
  return 0;
}
