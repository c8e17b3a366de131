/*
 * Builds the one-line text of a LogLine by appending its set fields to one string; the helper puts
 * the separating blank in front only when something is already there, so skipped fields leave no
 * stray spaces.
 */
#include "rpc/text.h"

#include <cstdio>
#include <string_view>

namespace rpc {
namespace {

void appendString(std::string& out, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  if (!out.empty()) out += ' ';
  out += name;
  out += ": \"";
  // Bytes are taken as unsigned: 0xc3 is 195 and prints as \303, while a negative char would not
  // fit the three octal digits.
  for (unsigned char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char octal[5];
          std::snprintf(octal, sizeof octal, "\\%03o", c);
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string TextForm(const LogLine& line) {
  std::string out;
  if (line.timestamp() != 0) out += "timestamp: " + std::to_string(line.timestamp());
  appendString(out, "line", line.line());
  appendString(out, "pipe", line.pipe());
  return out;
}

}  // namespace rpc
