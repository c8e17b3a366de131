/*
 * Checks SplitCommandLine against tables of command lines, each paired with the exact words or the
 * exact error text it must give. A fixture fixes the environment variables that the lines refer
 * to, so the expected words don't depend on who runs the tests. Two further tests cover what a
 * table can't show: the limit on multiplying brace groups, and that the environment is read anew
 * on each call. These change the input or the environment between calls, so their steps must stay
 * in order.
 */
#include "platform/exec/shellwords.h"

#include <gtest/gtest.h>

#include "testing/env.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace exec {
namespace {

using Words = std::vector<std::string>;

// Sets environment variables for one test and puts the old values back afterwards.
using testutil::ScopedEnv;

// GoogleTest builds a new fixture object for each test, so these values are set before every test
// body. Tests may overwrite HOME with plain setenv or unsetenv because home_ is destroyed after
// the body.
class SplitCommandLineTest : public ::testing::Test {
 protected:
  ScopedEnv two_{"TAVRIN_T_TWO", "one two"};
  // Blanks at both ends matter: in "a${TAVRIN_T_SPACED}b" the leading ones end the word "a" and
  // the trailing ones end "y", so "b" stands alone.
  ScopedEnv spaced_{"TAVRIN_T_SPACED", "  x \t y\n "};
  ScopedEnv empty_{"TAVRIN_T_EMPTY", ""};
  ScopedEnv unset_{"TAVRIN_T_UNSET", nullptr};
  // Holds characters that are syntax when written in the line. Braces are expanded before values
  // are read, and a value is only split at blanks, so this gives five words with every character
  // kept.
  ScopedEnv meta_{"TAVRIN_T_META", "{a,b} '*' $HOME \"q\" \\"};
  ScopedEnv home_{"HOME", "/home/t"};
};

struct SplitCase {
  const char* line;
  Words words;
};

// Unbalanced braces are the subtle cases. In "{{a,b}" the first brace never returns to depth 0, so
// the scan moves to the second and gives "{a" and "{b". In "{x{a,b}}" the outer pair has no comma
// at its own level, so only the inner pair expands.
TEST_F(SplitCommandLineTest, Words) {
  const SplitCase cases[] = {
      // Blanks
      {"yum repolist", {"yum", "repolist"}},
      {"  a \t b\n\nc  ", {"a", "b", "c"}},
      {"apt-get --with-new-pkgs upgrade -y", {"apt-get", "--with-new-pkgs", "upgrade", "-y"}},
      // Single quotes
      {"puppet agent --disable 'a b \"c\" $TAVRIN_T_TWO | * \\ ` $(x) ;'",
       {"puppet", "agent", "--disable", "a b \"c\" $TAVRIN_T_TWO | * \\ ` $(x) ;"}},
      {"a''b 'c'd'e'", {"ab", "cde"}},
      {"x '' \"\" y", {"x", "", "", "y"}},
      {"''", {""}},
      // Double quotes
      {"/bin/bash -c \"find /boot/vmlinuz-* | sort -V | tail -n 1 | sed 's|.*vmlinuz-||'\"",
       {"/bin/bash", "-c", "find /boot/vmlinuz-* | sort -V | tail -n 1 | sed 's|.*vmlinuz-||'"}},
      {R"("a\$b \`c\` \"d\" \\e \x \'")", {R"(a$b `c` "d" \e \x \')"}},
      {"\"a\\\nb\"", {"a\nb"}},
      {"\"{a,b}\" \"~\" \"a;b&c<d>e(f)\"", {"{a,b}", "~", "a;b&c<d>e(f)"}},
      // Backslash outside quotes
      {R"(a\ b \| \$TAVRIN_T_TWO \' \" \\ \$\(x\) \`x\` \{a,b\})",
       {"a b", "|", "$TAVRIN_T_TWO", "'", "\"", "\\", "$(x)", "`x`", "{a,b}"}},
      {"a\\\nb", {"a\nb"}},
      {"a\\", {"a\\"}},
      // Variables
      {"echo $TAVRIN_T_TWO", {"echo", "one", "two"}},
      {"echo \"$TAVRIN_T_TWO\" \"${TAVRIN_T_TWO}!\"", {"echo", "one two", "one two!"}},
      {"echo x${TAVRIN_T_TWO}y", {"echo", "xone", "twoy"}},
      {"echo a${TAVRIN_T_SPACED}b", {"echo", "a", "x", "y", "b"}},
      {"echo $TAVRIN_T_SPACED", {"echo", "x", "y"}},
      {"echo $TAVRIN_T_UNSET $TAVRIN_T_EMPTY end", {"echo", "end"}},
      {"echo \"$TAVRIN_T_UNSET\" ''$TAVRIN_T_EMPTY", {"echo", "", ""}},
      {"echo $TAVRIN_T_TWO_SUFFIX ${TAVRIN_T_TWO}_SUFFIX", {"echo", "one", "two_SUFFIX"}},
      {"echo $TAVRIN_T_META", {"echo", "{a,b}", "'*'", "$HOME", "\"q\"", "\\"}},
      {"echo $ a$ $1 $-x \"$\" $.", {"echo", "$", "a$", "$1", "$-x", "$", "$."}},
      // Tilde
      {"ls ~ ~/x a~ ~user x/~ \\~ '~' ~x",
       {"ls", "/home/t", "/home/t/x", "a~", "~user", "x/~", "~", "~", "~x"}},
      // Braces
      {"a{b,c}d", {"abd", "acd"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},
      {"{a,{b,c}d}e", {"ae", "bde", "cde"}},
      {"x{,y} {,z}", {"x", "xy", "z"}},
      {"echo {,}", {"echo"}},
      {"{a} {} {1..3} {a,b a{b,c", {"{a}", "{}", "{1..3}", "{a,b", "a{b,c"}},
      {"{a,b}} {{a,b} {x{a,b}}", {"a}", "b}", "{a", "{b", "{xa}", "{xb}"}},
      {"'{a,b}' {a\\,b} {a','b}", {"{a,b}", "{a,b}", "{a,b}"}},
      {"{\"a b\",c}", {"a b", "c"}},
      {"{'',x}", {"", "x"}},
      {"{$TAVRIN_T_TWO,z}", {"one", "two", "z"}},
      {"{~,x}/p", {"/home/t/p", "x/p"}},
      // No pathname expansion
      {"ls * ? [a] /etc/*.conf", {"ls", "*", "?", "[a]", "/etc/*.conf"}},
  };
  for (const SplitCase& c : cases) {
    auto words = SplitCommandLine(c.line);
    // The message operands are evaluated only on failure, so error() isn't called on a result that
    // holds words.
    ASSERT_TRUE(words.has_value()) << c.line << ": " << words.error().Text();
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

struct SplitErrorCase {
  const char* line;
  const char* error;
};

// Lexing runs left to right and stops at the first error, before any expansion. In 'it's down' the
// second quote closes the text, and the last one opens a new text that never ends. "a || b" names
// a single "|" because operators are reported one character at a time.
TEST_F(SplitCommandLineTest, Errors) {
  const SplitErrorCase cases[] = {
      {"puppet agent --disable 'it's down'", "unterminated single quote"},
      {"echo 'abc", "unterminated single quote"},
      {"echo \"abc", "unterminated double quote"},
      {"echo \"abc\\\"", "unterminated double quote"},
      {"echo \"a\" \"", "unterminated double quote"},
      {"echo $(date)", "command substitution \"$(\" is not supported"},
      {"echo \"$(date)\"", "command substitution \"$(\" is not supported"},
      {"echo $((1+2))", "command substitution \"$(\" is not supported"},
      {"echo `date`", "command substitution \"`\" is not supported"},
      {"echo \"x`date`\"", "command substitution \"`\" is not supported"},
      {"a | b", "operator \"|\" is not supported"},
      {"a || b", "operator \"|\" is not supported"},
      {"a&", "operator \"&\" is not supported"},
      {"a;b", "operator \";\" is not supported"},
      {"a <b", "operator \"<\" is not supported"},
      {"a 2>b", "operator \">\" is not supported"},
      {"(a)", "operator \"(\" is not supported"},
      {"a)", "operator \")\" is not supported"},
      {"{a,(b)}", "operator \"(\" is not supported"},
      {"echo ${", "unterminated \"${\""},
      {"echo ${TAVRIN_T_TWO", "unterminated \"${\""},
      {"echo ${TAVRIN_T_TWO-x}", "bad substitution \"${TAVRIN_T_TWO-x}\""},
      {"echo ${}", "bad substitution \"${}\""},
      {"echo ${1}", "bad substitution \"${1}\""},
      {"echo ${a,b}", "bad substitution \"${a,b}\""},
      {"", "empty command line"},
      {" \t\n ", "empty command line"},
      {"$TAVRIN_T_UNSET", "empty command line"},
      {"$TAVRIN_T_EMPTY {,}", "empty command line"},
  };
  for (const SplitErrorCase& c : cases) {
    auto words = SplitCommandLine(c.line);
    // Must be fatal: calling error() on a result that holds words is undefined.
    ASSERT_FALSE(words.has_value()) << c.line;
    EXPECT_EQ(words.error().Text(), c.error) << c.line;
  }
}

TEST_F(SplitCommandLineTest, BraceGroupsStopAtTheArgumentSpace) {
  // Each group doubles the words: 40 of them would ask for 2^40 words, more than any program can
  // be started with, and are refused at once instead of filling memory.
  std::string line = "echo ";
  for (int i = 0; i < 40; ++i) line += "{a,b}";
  auto words = SplitCommandLine(line);
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error().Text(), "brace expansion: argument list too long");

  // Below the argument space every word is made: 2^14 words of 14 letters.
  line = "echo ";
  // With 8-byte pointers each finished word costs 14 + 1 + 8 = 23, or 376,832 for all 16,384. The
  // partial words add 589,676, so the total stays below 1 MiB. Adding groups roughly doubles this
  // each time.
  for (int i = 0; i < 14; ++i) line += "{a,b}";
  words = SplitCommandLine(line);
  ASSERT_TRUE(words.has_value()) << words.error().Text();
  // The extra word is "echo", which also puts the first braced word at index 1.
  ASSERT_EQ(words->size(), 1u + (1u << 14));
  EXPECT_EQ((*words)[1], std::string(14, 'a'));
  EXPECT_EQ(words->back(), std::string(14, 'b'));
}

TEST_F(SplitCommandLineTest, ReadsEnvironmentAtEachCall) {
  ScopedEnv var("TAVRIN_T_LATER", "first");
  EXPECT_EQ(SplitCommandLine("echo $TAVRIN_T_LATER ~"), (Words{"echo", "first", "/home/t"}));
  setenv("TAVRIN_T_LATER", "second", 1);
  setenv("HOME", "/root", 1);
  EXPECT_EQ(SplitCommandLine("echo $TAVRIN_T_LATER ~"), (Words{"echo", "second", "/root"}));
  // Without HOME the "~" is handled as an ordinary character, so the word survives unchanged
  // instead of losing its tilde.
  unsetenv("HOME");
  EXPECT_EQ(SplitCommandLine("echo ~ ~/x"), (Words{"echo", "~", "~/x"}));
}

}  // namespace
}  // namespace exec
