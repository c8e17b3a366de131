/*
 * Checks Decode and Tolerant against tables of inputs whose outcomes are written out by hand. The
 * first test covers which texts are accepted and what they leave in an integer and an optional
 * string, the second the exact bytes Tolerant returns, and the third the wording of type errors.
 * Each test loops over its rows and puts the row's text in the failure trace, so a failing row can
 * be told from its neighbours.
 */
#include "platform/json/decode.h"

#include <gtest/gtest.h>

namespace json {
namespace {

// The integer rows sit at the edges of the range: -9223372036854775808 is INT64_MIN and passes,
// 9223372036854775808 is one above INT64_MAX and fails. 3.0 and 1e2 fail although their values are
// whole.
TEST(JsonDecodeTest, IntegersOptionalStringsAndTrailingText) {
  struct Case {
    std::string text;
    Trailing trailing;
    bool ok;
    // Compared only when ok is true; the 0 and nullopt in failing rows are fillers.
    std::int64_t n;
    std::optional<std::string> s;
  } cases[] = {
      {R"({"n":3,"s":"x"})", Trailing::kReject, true, 3, "x"},
      {R"({"n":-9223372036854775808})", Trailing::kReject, true, INT64_MIN, std::nullopt},
      {R"({"n":9223372036854775808})", Trailing::kReject, false, 0, std::nullopt},
      {R"({"n":3.0})", Trailing::kReject, false, 0, std::nullopt},
      {R"({"n":1e2})", Trailing::kReject, false, 0, std::nullopt},
      {R"({"n":"3"})", Trailing::kReject, false, 0, std::nullopt},
      {R"({"s":null,"n":null})", Trailing::kReject, true, 0, std::nullopt},
      {R"({"s":"a","s":null})", Trailing::kReject, true, 0, "a"},
      {R"({"s":1})", Trailing::kReject, false, 0, std::nullopt},
      {R"({"N":7} trailing)", Trailing::kIgnore, true, 7, std::nullopt},
      {R"({"N":7} trailing)", Trailing::kReject, false, 0, std::nullopt},
      {R"({"N":7}{"N":8})", Trailing::kIgnore, true, 7, std::nullopt},
      {"", Trailing::kIgnore, false, 0, std::nullopt},
      {"{", Trailing::kIgnore, false, 0, std::nullopt},
      {"[1]", Trailing::kIgnore, false, 0, std::nullopt},
      {"7", Trailing::kIgnore, false, 0, std::nullopt},
      {"null", Trailing::kIgnore, true, 0, std::nullopt},
      // a type error is reported only when the text is valid JSON
      {R"({"n":"x", )", Trailing::kReject, false, 0, std::nullopt},
      // valid JSON that is skipped, whatever it holds: numbers beyond a double, text that is not
      // UTF-8, surrogates that are not half of a pair
      {R"({"x":1e999,"y":[-1E+400,{"z":2e308}],"n":4})", Trailing::kReject, true, 4, std::nullopt},
      {"{\"x\":1" + std::string(400, '0') + ",\"n\":5}", Trailing::kReject, true, 5, std::nullopt},
      {"{\"x\":\"\xff\xc0\x80\",\"\xfe\":1,\"s\":\"a\xe2\x82\"}", Trailing::kReject, true, 0,
       "a\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"x":"\ud800","y":"\udc00\ud800x","s":"\ud83d\ude00\uD800\uD800"})", Trailing::kReject,
       true, 0, "\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"N":1} 1e999 "\ud800)", Trailing::kIgnore, true, 1, std::nullopt},
      // ... but such a number is still no integer, and text around it is still checked
      {R"({"n":1e999})", Trailing::kReject, false, 0, std::nullopt},
      {R"({"x":1e999e1})", Trailing::kReject, false, 0, std::nullopt},
      {R"({"x":01e999})", Trailing::kReject, false, 0, std::nullopt},
      {R"({"x":1e999 2})", Trailing::kReject, false, 0, std::nullopt},
      {"{\"x\":1e999", Trailing::kReject, false, 0, std::nullopt},
      {"{\"x\":\"\\ud800", Trailing::kReject, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh targets for each row, because null and missing members leave them untouched: the rows
    // that expect 0 or nullopt rely on these starting values.
    std::int64_t n = 0;
    std::optional<std::string> s;
    auto err =
        Decode(c.text, Object{{Field::Int64("n", &n), Field::OptionalString("s", &s)}}, c.trailing);
    // The returned status holds a value only on failure, hence the negation.
    EXPECT_EQ(!err.has_value(), c.ok) << (err ? err->Text() : "");
    if (c.ok) {
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(s, c.s);
    }
  }
}

// Replaced numbers keep their length: the 7 characters of -1E+400 become the 7 of 0e00000. Rows
// with a NUL pass their size, 19 being 7 + 1 + 11 bytes, since the literal would otherwise end at
// the NUL.
TEST(JsonDecodeTest, TolerantTextKeepsWhatAStrictParserTakes) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"a":[1.5e308,-0,1e-999],"b":"\u00e9\ud83d\ude00"})",
       R"({"a":[1.5e308,-0,1e-999],"b":"\u00e9\ud83d\ude00"})"},
      {R"([1e999,-1E+400,"1e999",1e999x])", R"([0e000,0e00000,"1e999",0e000x])"},
      {"[\"\\\"\xff\\ud800\\u\", \xff]", "[\"\\\"\xef\xbf\xbd\\ufffd\\u\", \xff]"},
      {"\"\\udbff\\udfff\\udbff\\udbff\"", "\"\\udbff\\udfff\\ufffd\\ufffd\""},
      {std::string("[1e999]\0[1e999,\"\xff\"]", 19), std::string("[0e000]\0[1e999,\"\xff\"]", 19)},
      {std::string("[1]\0[1e999]", 11), std::string("[1]\0[1e999]", 11)},
      {"[1e999,\"\\", "[0e000,\"\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tolerant(c.text), c.want);
  }
}

TEST(JsonDecodeTest, TypeErrorsNameTheNumberAsItWasWritten) {
  // Shared by all rows without a reset, as only the error text is compared here.
  std::int64_t n = 0;
  bool b = false;
  Object fields{{Field::Int64("n", &n), Field::Bool("b", &b)}};
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"n":1.5})", R"(cannot decode number 1.5 into "n")"},
      {R"({"x":[2e999,1],"n":-1E+999})", R"(cannot decode number -1E+999 into "n")"},
      {R"({"b":1e999,"x":"\ud800"})", R"(cannot decode number 1e999 into "b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto err = Decode(c.text, fields, Trailing::kReject);
    // Must stop the test when there is no error, because the next line dereferences it.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), c.error);
  }
}

}  // namespace
}  // namespace json
