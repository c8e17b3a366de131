/*
 * Turns a log call into one line of JSON. FormatRecord builds the line by hand, passing text
 * through AppendEscaped so that quotes, line breaks and invalid UTF-8 cannot break it.
 * Source::From shortens the function signature and file path beforehand, and FormatNow supplies
 * the time text. The functions keep no state between calls.
 */
#include "helper/logger/record.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/utf8.h"

namespace logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Source Source::From(const std::source_location& loc) {
  return Source{QualifiedFunctionName(loc.function_name()), TreeFileName(loc.file_name()),
                static_cast<unsigned>(loc.line())};
}

std::string TreeFileName(std::string_view path) {
  // The tree has no "src" folder below src/, so the last one is the top's.
  if (auto at = path.rfind("/src/"); at != std::string_view::npos) return std::string(path.substr(at));
  // A relative path that starts in the folder has no slash before "src" for the search above to
  // find, so one is added: "src/helper/os.cc" becomes "/src/helper/os.cc".
  if (path.starts_with("src/")) return "/" + std::string(path);
  return std::string(path);
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Byte 0x1b gives the hex digits 1 and b, so its escape ends in 001b. DEL (0x7f) needs
          // no escape in JSON and is kept.
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Bytes from 0x80 up are decoded as UTF-8. The loop moves on by the reported width, for
    // invalid input too, so that width must not be 0.
    platform::Rune r = platform::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.code == 0x2028) {
      // JSON allows U+2028 and U+2029 unescaped, but older JavaScript takes them as line ends
      // inside string literals.
      out += "\\u2028";
    } else if (r.code == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
}

std::string FormatTime(const std::tm& local, long nanos, long utcOffsetSeconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    // The padding to nine digits keeps the place value: 1 ns is 000000001, not 1. As nanos is
    // above 0, some digit stays after the zeros are cut.
    std::snprintf(frac, sizeof frac, "%09ld", nanos);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the size: -12600 s is 210 minutes, hence "-03:30". Seconds
    // beyond a full minute are dropped.
    long off = std::labs(utcOffsetSeconds) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", utcOffsetSeconds < 0 ? '-' : '+', off / 60,
                  off % 60);
    out += buf;
  }
  return out;
}

std::string FormatNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  // localtime_r fills in tm_gmtoff for this very moment, so the offset follows daylight saving
  // time.
  return FormatTime(local, ts.tv_nsec, local.tm_gmtoff);
}

std::string QualifiedFunctionName(std::string_view sig) {
  // The parameter list starts at the first '(' outside template brackets that follows a name;
  // the name runs back from there to the last blank outside template brackets.
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  std::string_view head = open == std::string_view::npos ? sig : sig.substr(0, open);
  // Read backwards, '>' opens a bracket and '<' closes it. In "void ns::Box<int, char>::Get" the
  // blank after the comma is at depth 1 and is passed over, which leaves "ns::Box<int,
  // char>::Get". With no blank at depth 0, start stays 0 and the whole head is kept.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return std::string(head.substr(start));
}

std::string FormatRecord(std::string_view time, Level level, const Source& source,
                         std::string_view msg, const std::vector<Attr>& attrs) {
  std::string out;
  out.reserve(192 + msg.size());
  out += "{\"time\":\"";
  AppendEscaped(out, time);
  out += "\",\"level\":\"";
  out += LevelName(level);
  out += '"';
  if (!source.function.empty() || !source.file.empty() || source.line != 0) {
    out += ",\"source\":{";
    bool first = true;
    // Commas go between members only, since any of the three may be missing.
    auto sep = [&] {
      if (!first) out += ',';
      first = false;
    };
    if (!source.function.empty()) {
      sep();
      out += "\"function\":\"";
      AppendEscaped(out, source.function);
      out += '"';
    }
    if (!source.file.empty()) {
      sep();
      out += "\"file\":\"";
      AppendEscaped(out, source.file);
      out += '"';
    }
    if (source.line != 0) {
      sep();
      out += "\"line\":";
      out += std::to_string(source.line);
    }
    out += '}';
  }
  out += ",\"msg\":\"";
  AppendEscaped(out, msg);
  out += '"';
  for (const Attr& a : attrs) {
    out += ",\"";
    AppendEscaped(out, a.key);
    out += "\":";
    if (const auto* text = std::get_if<std::string>(&a.value)) {
      out += '"';
      AppendEscaped(out, *text);
      out += '"';
    } else if (const auto* n = std::get_if<std::int64_t>(&a.value)) {
      out += std::to_string(*n);
    } else {
      // What is neither text nor an integer becomes null; a new kind of attribute value needs a
      // branch above or it ends up here.
      out += "null";
    }
  }
  out += "}\n";
  return out;
}

}  // namespace logger
