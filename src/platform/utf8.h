#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One decoded character: its code point and the number of bytes it took. A byte that does not
// start a valid UTF-8 sequence (bad lead byte, truncated or overlong sequence, surrogate, code
// point above U+10FFFF) decodes as U+FFFD with width 1.
struct Rune {
  char32_t code;
  std::size_t width;
  bool valid;
};

// Decodes the character that starts at s[i]; i must be below s.size().
Rune DecodeRune(std::string_view s, std::size_t i);

// Returns s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, char32_t code);

}  // namespace platform
