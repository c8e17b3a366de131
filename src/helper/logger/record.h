#pragma once

#include <cstdint>
#include <ctime>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace logger {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// One attribute of a record: a key and a text, integer or null value. An error is carried as its
// text.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::nullptr_t>;

  Attr(std::string k, std::string_view text) : key(std::move(k)), value(std::string(text)) {}
  Attr(std::string k, const char* text) : key(std::move(k)), value(std::string(text)) {}
  Attr(std::string k, const std::string& text) : key(std::move(k)), value(text) {}
  Attr(std::string k, const platform::Error& err) : key(std::move(k)), value(err.Text()) {}
  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  Attr(std::string k, Int n) : key(std::move(k)), value(static_cast<std::int64_t>(n)) {}

  std::string key;
  Value value;
};

// Where a record was made.
struct Source {
  std::string function;
  std::string file;
  unsigned line = 0;

  static Source From(const std::source_location& loc);
};

// Appends s to out as the contents of a JSON string: '"' and '\' escaped, \n \r \t, other control
// characters as \u00xx, U+2028 and U+2029 as escapes, and "\ufffd" for each byte that is not part
// of valid UTF-8.
void AppendEscaped(std::string& out, std::string_view s);

// RFC 3339 with a fraction of one to nine digits (trailing zeros removed, none when zero) and the
// offset as +hh:mm, -hh:mm or Z. `local` is the broken-down local time, `nanos` the fraction of the
// second, `utcOffsetSeconds` the zone's offset east of UTC.
std::string FormatTime(const std::tm& local, long nanos, long utcOffsetSeconds);

// The current moment in the process's local time zone, formatted as above.
std::string FormatNow();

// A source file's name from the top of the tree ("/src/helper/logger/record.cc"), whatever path the
// compiler was given: absolute in any checkout, or relative to the build folder when the compiler
// cache rewrote it. A path without a "src" folder is returned unchanged.
std::string TreeFileName(std::string_view path);

// The fully qualified function name from a compiler signature such as
// "std::optional<Error> puppet::Service::EnableAgent()": "puppet::Service::EnableAgent".
std::string QualifiedFunctionName(std::string_view signature);

// One record as a JSON object followed by a newline.
std::string FormatRecord(std::string_view time, Level level, const Source& source,
                         std::string_view msg, const std::vector<Attr>& attrs);

}  // namespace logger
