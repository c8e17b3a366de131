/*
 * Compares the escapers and the query cutter with literal expected strings. The two tables run
 * through loops that print the input of a failing row and go on, since EXPECT_EQ does not end the
 * test.
 */
#include "pkg/tavrin/escape.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The raw-byte row covers values above 0x7F, encoded one byte at a time: 0xC3 0xA9 gives "%C3%A9".
TEST(URLEscapeTest, QueryComponent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d?e#f/g%h", "a%2Bb%26c%3Dd%3Fe%23f%2Fg%25h"},
      {"\xc3\xa9\n\x01\xff", "%C3%A9%0A%01%FF"},
      {"*!'()", "%2A%21%27%28%29"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

// Dots are special only as a whole value: "..." stays, and "../x" changes just its slash.
TEST(URLEscapeTest, PathSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"web01.c1234", "web01.c1234"},
      {"2024-03-10", "2024-03-10"},
      {"patch_window-2", "patch_window-2"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"../x", "..%2Fx"},
      {"a/b", "a%2Fb"},
      {"a?b#c d", "a%3Fb%23c%20d"},
      {"100%", "100%25"},
      {"a+b", "a%2Bb"},
      {"x\ny\x7f", "x%0Ay%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegmentEscape(c.in), c.want) << c.in;
}

TEST(URLEscapeTest, WithoutQuery) {
  EXPECT_EQ(WithoutQuery("https://h/api/x?token=secret"), "https://h/api/x");
  EXPECT_EQ(WithoutQuery("https://h/api/x#frag"), "https://h/api/x");
  EXPECT_EQ(WithoutQuery("https://h/api/x"), "https://h/api/x");
}

}  // namespace
}  // namespace tavrin
