#include "platform/envfile/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "platform/cli/quote.h"
#include "platform/syserror.h"
#include "platform/utf8.h"

extern char** environ;

namespace envfile {
namespace {

using platform::Error;

// Blanks between the parts of a statement; the newline is not one of them.
bool IsBlank(char32_t r) {
  switch (r) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

// White space of any kind, the newline included.
bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case '\n':
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return IsBlank(r) || (r >= 0x2000 && r <= 0x200A);
  }
}

bool IsAsciiAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

// A character of a referenced name: capital letters, digits and "_".
bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

template <typename Pred>
std::string_view TrimLeft(std::string_view s, Pred pred) {
  std::size_t i = 0;
  while (i < s.size()) {
    platform::Rune r = platform::DecodeRune(s, i);
    if (!pred(r.code)) break;
    i += r.width;
  }
  return s.substr(i);
}

template <typename Pred>
std::string_view TrimRight(std::string_view s, Pred pred) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    platform::Rune r = platform::DecodeRune(s, i);
    i += r.width;
    if (!pred(r.code)) end = i;
  }
  return s.substr(0, end);
}

std::string ReplaceCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The text from the next statement on: white space and comment lines skipped. Empty at the end.
std::string_view StatementStart(std::string_view s) {
  for (;;) {
    s = TrimLeft(s, IsWhiteSpace);
    if (s.empty() || s.front() != '#') return s;
    std::size_t eol = s.find('\n');
    if (eol == std::string_view::npos) return {};
    s.remove_prefix(eol);
  }
}

struct NameResult {
  std::string name;
  std::string_view rest;  // the text after the separator
};

// Reads the name of the statement at the start of `src`, with an optional "export" prefix.
std::expected<NameResult, Error> LocateName(std::string_view src) {
  src = TrimLeft(src, IsBlank);
  if (src.starts_with("export")) {
    std::string_view after = src.substr(6);
    if (!after.empty() && IsBlank(platform::DecodeRune(after, 0).code)) {
      src = TrimLeft(after, IsBlank);
    }
  }
  if (src.empty()) return std::unexpected(Error("zero length string"));

  for (std::size_t i = 0; i < src.size();) {
    platform::Rune r = platform::DecodeRune(src, i);
    if (r.code == '=' || r.code == ':') {
      return NameResult{std::string(TrimRight(src.substr(0, i), IsWhiteSpace)), src.substr(i + 1)};
    }
    if (!IsBlank(r.code) && !IsAsciiAlnum(r.code) && r.code != '_' && r.code != '.') {
      return std::unexpected(Error("unexpected character " + cli::Quote(src.substr(i, r.width)) +
                                   " in variable name near " + cli::Quote(src)));
    }
    i += r.width;
  }
  // The last line of the text holds no separator: its whole text is the value of an empty name.
  return NameResult{"", src};
}

// Applies the backslash escapes of a double-quoted value: \n and \r become newline and carriage
// return, a backslash before "$" stays for the reference expansion, any other backslash is dropped
// and the character after it kept.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char next = s[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += next;
        break;
    }
  }
  return out;
}

using Vars = std::map<std::string, std::string, std::less<>>;

// What references may add to the values of one text, all values together. Each reference copies
// a value, so a few lines that double a value reach gigabytes; no real file comes near this.
constexpr std::size_t kMaxExpansionBytes = 1 << 20;

// Replaces $NAME and ${NAME} with the value assigned to NAME earlier, or the empty text. "\$"
// keeps the "$" and what follows as written, without the backslash. `budget` is what references
// may still add; an error once they would add more.
std::expected<std::string, Error> Expand(std::string_view s, const Vars& vars,
                                         std::size_t& budget) {
  bool overBudget = false;
  auto lookup = [&](std::string_view name) -> std::string_view {
    auto it = vars.find(name);
    if (it == vars.end()) return {};
    if (it->second.size() > budget) {
      overBudget = true;
      return {};
    }
    budget -= it->second.size();
    return it->second;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    std::size_t start = i + 1;
    bool braced = start < s.size() && s[start] == '{';
    if (braced) ++start;
    std::size_t end = start;
    while (end < s.size() && IsRefChar(s[end])) ++end;
    if (end > start && !braced) {
      out += lookup(s.substr(start, end - start));
      i = end;
    } else if (end > start && end < s.size() && s[end] == '}') {
      out += lookup(s.substr(start, end - start));
      i = end + 1;
    } else {
      out += '$';
      ++i;
    }
    if (overBudget) {
      return std::unexpected(
          Error("references expand to more than " + std::to_string(kMaxExpansionBytes) + " bytes"));
    }
  }
  return out;
}

struct ValueResult {
  std::string value;
  std::string_view rest;  // the text after the value
};

// Reads the value that starts after the separator.
std::expected<ValueResult, Error> ExtractValue(std::string_view src, const Vars& vars,
                                               std::size_t& budget) {
  std::string_view trimmed = TrimLeft(src, IsBlank);
  const bool blankBefore = trimmed.size() != src.size();
  src = trimmed;

  if (!src.empty() && (src.front() == '"' || src.front() == '\'')) {
    const char quote = src.front();
    for (std::size_t i = 1; i < src.size(); ++i) {
      if (src[i] != quote || src[i - 1] == '\\') continue;
      std::string_view content = src.substr(1, i - 1);
      if (quote == '\'') return ValueResult{std::string(content), src.substr(i + 1)};
      auto value = Expand(Unescape(content), vars, budget);
      if (!value) return std::unexpected(value.error());
      return ValueResult{std::move(*value), src.substr(i + 1)};
    }
    return std::unexpected(
        Error("unterminated quoted value " + std::string(src.substr(0, src.find('\n')))));
  }

  std::size_t eol = src.find_first_of("\n\r");
  if (eol == std::string_view::npos) eol = src.size();
  std::string_view line = src.substr(0, eol);

  // The last "#" that follows a blank starts a trailing comment.
  struct Pos {
    char32_t code;
    std::size_t at;
  };
  std::vector<Pos> runes;
  for (std::size_t i = 0; i < line.size();) {
    platform::Rune r = platform::DecodeRune(line, i);
    runes.push_back({r.code, i});
    i += r.width;
  }
  std::size_t end = line.size();
  for (std::size_t k = runes.size(); k-- > 0;) {
    if (runes[k].code != '#') continue;
    if (k > 0 ? IsBlank(runes[k - 1].code) : blankBefore) {
      end = runes[k].at;
      break;
    }
  }
  std::string_view value = TrimRight(TrimLeft(line.substr(0, end), IsBlank), IsBlank);
  auto expanded = Expand(value, vars, budget);
  if (!expanded) return std::unexpected(expanded.error());
  return ValueResult{std::move(*expanded), src.substr(eol)};
}

}  // namespace

std::expected<Entries, platform::Error> ParseEnvFile(std::string_view text) {
  const std::string src = ReplaceCRLF(text);
  std::string_view rest = src;
  Entries entries;
  Vars vars;
  std::size_t budget = kMaxExpansionBytes;
  for (;;) {
    rest = StatementStart(rest);
    if (rest.empty()) break;
    auto name = LocateName(rest);
    if (!name) return std::unexpected(name.error());
    auto value = ExtractValue(name->rest, vars, budget);
    if (!value) return std::unexpected(value.error());
    vars[name->name] = value->value;
    entries.emplace_back(std::move(name->name), std::move(value->value));
    rest = value->rest;
  }
  return entries;
}

std::expected<Entries, platform::Error> ReadEnvFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseEnvFile(*text);
}

platform::Status LoadEnvFile(const std::string& path) {
  auto entries = ReadEnvFile(path);
  if (!entries) return entries.error();

  std::set<std::string, std::less<>> present;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view var(*e);
    present.emplace(var.substr(0, var.find('=')));
  }
  for (const auto& [name, value] : *entries) {
    if (name.empty() || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos || present.contains(name)) {
      continue;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  return std::nullopt;
}

}  // namespace envfile
