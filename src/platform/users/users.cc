/*
 * Finds the login name for a user id by scanning a passwd file, and falls back to the environment
 * when the scan gives nothing. LookupFile cuts the text into trimmed lines, MatchEntry splits a
 * line and decides whether it counts, and CurrentUserName chooses between the file's answer, USER
 * and an error. An unreadable file and one without a match take the same path, so a read failure
 * does not show up in the error.
 */
#include "platform/users/users.h"

#include "platform/syserror.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace users {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number with an optional sign that fits in 64 bits.
bool IsNumeric(std::string_view s) {
  // from_chars accepts a leading minus but not a plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end test turns away trailing text such as "12a"; a value beyond 64 bits sets ec.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The name of `line` when it is a usable entry for `uid`.
std::optional<std::string> MatchEntry(std::string_view line, std::string_view uid) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = line.find(':', start);
    // For the last field colon is npos, and substr cuts the huge length down to what is left. A
    // closing colon adds an empty field, so "svc:x:7:7:::" has seven.
    fields.push_back(line.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() < 7) return std::nullopt;
  const std::string_view name = fields[0];
  if (name.empty() || name.front() == '+' || name.front() == '-') return std::nullopt;
  // The id is compared as text, so "00" does not match user 0.
  if (fields[2] != uid || !IsNumeric(fields[2]) || !IsNumeric(fields[3])) return std::nullopt;
  return std::string(name);
}


std::optional<std::string> LookupFile(const std::string& passwdPath, uid_t uid) {
  auto text = platform::ReadFile(passwdPath);
  if (!text) return std::nullopt;
  const std::string uidText = std::to_string(uid);
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, eol));
    // A last line without a newline leaves rest empty, which ends the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto name = MatchEntry(line, uidText)) return name;
  }
  return std::nullopt;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty variables look the same to the caller, and both count as missing.
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::expected<std::string, platform::Error> CurrentUserName(const std::string& passwdPath,
                                                            uid_t uid) {
  if (auto name = LookupFile(passwdPath, uid)) return *name;

  const std::string user = Env("USER");
  // HOME only has to be present; its value is not used.
  const bool hasHome = !Env("HOME").empty();
  if (!user.empty() && hasHome) return user;

  std::string missing;
  if (user.empty() && !hasHome) {
    missing = "$USER and $HOME are not set";
  } else if (user.empty()) {
    missing = "$USER is not set";
  } else {
    missing = "$HOME is not set";
  }
  return std::unexpected(
      platform::Error("user: unable to find user for uid " + std::to_string(uid) + ": " + missing));
}

std::expected<std::string, platform::Error> CurrentUserName() {
  return CurrentUserName("/etc/passwd", ::getuid());
}

}  // namespace users
