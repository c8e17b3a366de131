/*
 * Percent-encodes text byte by byte for URLs and cuts a URL before its query. Both escapers pass
 * the same unreserved bytes through and differ in how they treat a space, "." and "..".
 */
#include "pkg/tavrin/escape.h"

namespace tavrin {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // For 0xC3 the high half is 12 and the low half 3, giving "%C3".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  // The loop lets dots through, so these two values need their own case.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

std::string WithoutQuery(std::string_view url) {
  // With neither character present, npos makes substr keep the whole URL.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace tavrin
