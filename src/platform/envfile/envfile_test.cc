/*
 * Checks parsing, reading and loading of environment files against the exact entries, error texts
 * and variables expected. Parser cases are tables of text and result held in memory, while the
 * reading and loading cases work on files in a temporary directory that the fixture makes and
 * removes around each test. Loading changes the process environment, so it runs in a child, and
 * the tests compare the text the child prints.
 */
#include "platform/envfile/envfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/child.h"

namespace envfile {
namespace {

// One input and the entries it must give. Order and repeated names count in the comparison: A=1,
// A=$A$A, A=3 must yield three entries holding 1, 11 and 3.
struct ParseCase {
  std::string name;
  std::string text;
  Entries want;
};

TEST(ParseEnvFileTest, Values) {
  const ParseCase cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"blank lines and leading blanks",
       "\n\n   A=1\n\t\n \t B = 2  \n\n",
       {{"A", "1"}, {"B", "2"}}},
      {"colon separator", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
      {"name characters", "a.b_C9=x", {{"a.b_C9", "x"}}},
      {"empty values", "A=\nB=\"\"\nC=''\nD=", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"export prefix",
       "export A=1\nexport\t B=2\nexportC=3\nexport=4",
       {{"A", "1"}, {"B", "2"}, {"exportC", "3"}, {"export", "4"}}},
      {"comment lines", "# first\n  # indented\nA=1\n#B=2\n# last", {{"A", "1"}}},
      {"trailing comments",
       "A=1 # c\nB=a#b\nC=a #b #c\nD=x\t# tab\nE=\"q # not\" # yes",
       {{"A", "1"}, {"B", "a#b"}, {"C", "a #b"}, {"D", "x"}, {"E", "q # not"}}},
      {"comment right after the separator", "A= # c\nB=#c", {{"A", ""}, {"B", "#c"}}},
      {"unquoted is trimmed, quoted is not",
       "A=  x y  \nB=\" x \"\nC=' y '",
       {{"A", "x y"}, {"B", " x "}, {"C", " y "}}},
      {"single quotes are literal",
       R"(A='$B \n "x"' )"
       "\nB='it\\'s'",
       {{"A", R"($B \n "x")"}, {"B", R"(it\'s)"}}},
      {"quoted values span lines",
       "A='one\ntwo'\nB=\"three\nfour\"\nC=5",
       {{"A", "one\ntwo"}, {"B", "three\nfour"}, {"C", "5"}}},
      {"double-quote escapes", R"(A="a\nb\rc\td\\e\"f\$g")", {{"A", "a\nb\rctd\\e\"f$g"}}},
      {"escaped backslash before n", R"(A="x\\ny")", {{"A", "x\\ny"}}},
      {"references",
       "A=1\nB=$A\nC=${A}x\nD=$Ax\nE=\"<$A>\"\nF=$MISSING.",
       {{"A", "1"}, {"B", "1"}, {"C", "1x"}, {"D", "1x"}, {"E", "<1>"}, {"F", "."}}},
      {"not references",
       "A=1\nB=\\$A\nC=$lower\nD=${A\nE=$(A)\nF=${}\nG=$\nH='$A'\nI=\"\\${A}\"",
       {{"A", "1"},
        {"B", "$A"},
        {"C", "$lower"},
        {"D", "${A"},
        {"E", "$(A)"},
        {"F", "${}"},
        {"G", "$"},
        {"H", "$A"},
        {"I", "${A}"}}},
      {"references see only earlier names of the file",
       "A=$B\nB=2\nC=$PATH$HOME",
       {{"A", ""}, {"B", "2"}, {"C", ""}}},
      {"repeated names keep order, later refers to earlier",
       "A=1\nA=$A$A\nA=3",
       {{"A", "1"}, {"A", "11"}, {"A", "3"}}},
      {"CRLF line ends",
       "A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC='z'\r\n",
       {{"A", "1"}, {"B", "x\ny"}, {"C", "z"}}},
      {"lone carriage return ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"text after a closing quote", "A=\"x\"  # comment\nB='y'", {{"A", "x"}, {"B", "y"}}},
      {"last line without separator", "A=1\nFOO", {{"A", "1"}, {"", "FOO"}}},
      {"empty text", "", {}},
      {"only comments and blanks", "  \n# x\n\t\n", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseEnvFile(c.text);
    // A case that fails to parse ends the test, since *got below needs a value; a mere mismatch
    // lets the later cases run.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// "A=x" followed by `times` copies of `line`.
std::string Doubling(int times, const std::string& line) {
  // The seed is one byte, so with "A=$A$A\n" the entry at index k holds 2^k bytes; two copies give
  // x, xx and xxxx.
  std::string text = "A=x\n";
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// The text after "near" starts at the name, past an export prefix ("A/B=1" for "export A/B=1"),
// and runs to the end of the input. An unterminated value is shown only up to the end of its line,
// without the carriage return.
TEST(ParseEnvFileTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"A=1\nFOO\nB=2", R"(unexpected character "\n" in variable name near "FOO\nB=2")"},
      {"A-B=1\nC=2", R"(unexpected character "-" in variable name near "A-B=1\nC=2")"},
      {"export A/B=1", R"(unexpected character "/" in variable name near "A/B=1")"},
      {"export\nA=1", R"(unexpected character "\n" in variable name near "export\nA=1")"},
      {"\"A\"=1", R"(unexpected character "\"" in variable name near "\"A\"=1")"},
      {"A=\"x\" junk\n", R"(unexpected character "\n" in variable name near "junk\n")"},
      {"A=1\nexport  ", "zero length string"},
      {"A=1\nexport\t", "zero length string"},
      {"A=\"abc\nB=2", "unterminated quoted value \"abc"},
      {"A='abc", "unterminated quoted value 'abc"},
      {"A=\"abc\\\"\n", "unterminated quoted value \"abc\\\""},
      {"A=\"abc\r\nB=2", "unterminated quoted value \"abc"},
      // Each line doubles the value: 2^30 bytes without a bound, in both reference forms.
      {Doubling(30, "A=\"$A${A}\"\n"), "references expand to more than 1048576 bytes"},
      {Doubling(30, "A=$A$A\n"), "references expand to more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ParseEnvFile(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

// References may add up to 1 MiB to a text's values, all values together.
TEST(ParseEnvFileTest, ExpansionBound) {
  // The sum is 2^20 - 2 = 1048574, two bytes below the bound of 1048576.
  auto got = ParseEnvFile(Doubling(19, "A=$A$A\n"));  // adds 2 + 4 + ... + 2^19 bytes
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->back().second, std::string(1 << 19, 'x'));
  // A twentieth line would add 2^20 bytes more, 2097150 in all.
  EXPECT_FALSE(ParseEnvFile(Doubling(20, "A=$A$A\n")).has_value());
  // Single-quoted values are taken as written and cost nothing.
  EXPECT_TRUE(ParseEnvFile("B='" + std::string(2 << 20, 'y') + "'\n" + Doubling(19, "A=$A$A\n"))
                  .has_value());
}

class EnvFileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/envfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(EnvFileDir, ReadErrorsNameThePath) {
  auto missing = ReadEnvFile(dir_ + "/os-release");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/os-release: no such file or directory");

  // Linux lets a directory be opened for reading and fails only the read, so this reaches the
  // "read" form of the error.
  auto directory = ReadEnvFile(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "read " + dir_ + ": is a directory");

  auto ok = ReadEnvFile(Write("ok", "ID=\"debian\"\n"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, (Entries{{"ID", "debian"}}));
}

// Runs LoadEnvFile in a child with a prepared environment and prints the variables asked for.
std::string LoadAndShow(const std::string& path, const std::vector<std::string>& show) {
  // All four names are first put into a known state, so the result does not depend on what the
  // test run inherited.
  auto result = testutil::RunInChild([&] {
    ::setenv("TAVRIN_T_PRESENT", "keep", 1);
    ::setenv("TAVRIN_T_EMPTY", "", 1);
    ::unsetenv("TAVRIN_T_NEW");
    ::unsetenv("TAVRIN_T_OTHER");
    auto err = LoadEnvFile(path);
    std::string out = err ? "error: " + err->Text() + "\n" : "";
    for (const auto& name : show) {
      // getenv gives null for a missing name and "" for an empty one; printing " unset" and "="
      // keeps the two apart.
      const char* v = std::getenv(name.c_str());
      out += name + (v == nullptr ? " unset" : "=" + std::string(v)) + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  });
  // ASSERT would not compile here, because it returns without a value and this function returns a
  // string.
  EXPECT_EQ(result.status, 0);
  return result.out;
}

TEST_F(EnvFileDir, LoadKeepsPresentNamesAndTakesTheLastValue) {
  // TAVRIN_T_OTHER must become "file", the value given earlier in the text, although the
  // environment holds "keep" for the name it refers to. The nameless line must not make the load
  // fail.
  std::string path = Write("env",
                           "TAVRIN_T_PRESENT=file\nTAVRIN_T_EMPTY=file\nTAVRIN_T_NEW=1\n"
                           "TAVRIN_T_NEW=2\nTAVRIN_T_OTHER=$TAVRIN_T_PRESENT\n=nameless\n");
  EXPECT_EQ(
      LoadAndShow(path, {"TAVRIN_T_PRESENT", "TAVRIN_T_EMPTY", "TAVRIN_T_NEW", "TAVRIN_T_OTHER"}),
      "TAVRIN_T_PRESENT=keep\nTAVRIN_T_EMPTY=\nTAVRIN_T_NEW=2\nTAVRIN_T_OTHER=file\n");
}

// The first line is valid by itself, so finding TAVRIN_T_NEW unset shows that nothing is set
// before the whole text has parsed.
TEST_F(EnvFileDir, LoadSetsNothingWhenTheFileDoesNotParse) {
  std::string path = Write("env", "TAVRIN_T_NEW=1\nbroken line\nTAVRIN_T_OTHER=2\n");
  // The reported character is the newline, not the blank after "broken", because blanks may stand
  // between a name and its separator.
  EXPECT_EQ(LoadAndShow(path, {"TAVRIN_T_NEW", "TAVRIN_T_OTHER"}),
            "error: unexpected character \"\\n\" in variable name near "
            "\"broken line\\nTAVRIN_T_OTHER=2\\n\"\nTAVRIN_T_NEW unset\nTAVRIN_T_OTHER unset\n");
}

}  // namespace
}  // namespace envfile
