#pragma once

#include <string>
#include <string_view>

namespace cli {

// A text between double quotes with '"' and '\' escaped, control characters and invalid bytes
// written as escapes, printable characters as they are.
std::string Quote(std::string_view s);

// A single character between single quotes, escaped in the same way; `code` is a code point.
std::string QuoteRune(char32_t code);

}  // namespace cli
