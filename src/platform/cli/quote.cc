/*
 * Renders text for messages so that control characters and broken UTF-8 show as backslash escapes.
 * Quote decodes a string rune by rune, QuoteRune takes one code point, and both append through
 * AppendEscapedRune, which escapes only the quote mark in use. Quote writes undecodable bytes
 * itself.
 */
#include "platform/cli/quote.h"

#include <cstdio>

#include "platform/utf8.h"

namespace cli {
namespace {

bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c <= 0x10FFFF;
}

void AppendEscapedRune(std::string& out, char32_t c, char quote) {
  char buf[16];
  // Must precede the printable test, which would let both characters through bare.
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (IsPrintable(c)) {
    platform::AppendRune(out, c);
    return;
  }
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    platform::Rune r = platform::DecodeRune(s, i);
    // Writes the raw byte, so a stray 0xE9 shows as \xe9 while a well-formed U+00E9 prints as
    // itself.
    if (!r.valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else {
      AppendEscapedRune(out, r.code, '"');
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t code) {
  std::string out = "'";
  AppendEscapedRune(out, code, '\'');
  out += '\'';
  return out;
}

}  // namespace cli
