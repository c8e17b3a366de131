/*
 * Checks TextForm against fixed expected texts, one message per case, filled through the setters.
 */
#include "rpc/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace rpc {
namespace {

// What the full Protocol Buffers runtime's ShortDebugString prints for the same messages.
TEST(TextFormTest, IsTheOneLineTextFormat) {
  struct Case {
    std::uint64_t timestamp;
    std::string line;
    std::string pipe;
    const char* text;
  };
  // The largest uint64 would print as -1 if it passed through a signed type. The string with the
  // NUL is built with its length, 4, since the literal alone would end at that first byte. The
  // expected texts are raw strings, so \303 in them is a backslash and three digits, not one byte.
  const Case cases[] = {
      {1700000000, "done", "stdout", R"(timestamp: 1700000000 line: "done" pipe: "stdout")"},
      {0, "", "", ""},
      {0, "", "stderr", R"(pipe: "stderr")"},
      {18446744073709551615u, "", "", "timestamp: 18446744073709551615"},
      {7, "say \"hi\" it's a\\b", "stdout",
       R"(timestamp: 7 line: "say \"hi\" it\'s a\\b" pipe: "stdout")"},
      {7, "a\tb\r\n", "stdout", R"(timestamp: 7 line: "a\tb\r\n" pipe: "stdout")"},
      {7, std::string("\0\x01\x1f\x7f", 4), "stdout",
       R"(timestamp: 7 line: "\000\001\037\177" pipe: "stdout")"},
      {7, "h\xc3\xa9 \xff", "stdout", R"(timestamp: 7 line: "h\303\251 \377" pipe: "stdout")"},
  };
  for (const Case& c : cases) {
    LogLine line;
    line.set_timestamp(c.timestamp);
    line.set_line(c.line);
    line.set_pipe(c.pipe);
    EXPECT_EQ(TextForm(line), c.text) << c.line;
  }
}

}  // namespace
}  // namespace rpc
