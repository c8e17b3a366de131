#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Escapes a URL query component: letters, digits, "-", "_", ".", "~" stay, a space becomes "+",
// every other byte "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// Escapes one URL path segment so that it stays one segment naming the same text: letters,
// digits, "-", "_", ".", "~" stay, every other byte becomes "%XX"; a whole value of "." or ".."
// becomes "%2E" or "%2E%2E".
std::string PathSegmentEscape(std::string_view s);

// The URL without its query and fragment.
std::string WithoutQuery(std::string_view url);

}  // namespace tavrin
