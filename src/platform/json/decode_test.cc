/*
 * Runs Decode over a table of texts with one integer and one optional string field, checking
 * whether it succeeds and, if so, what the targets hold.
 */
#include "platform/json/decode.h"

#include <gtest/gtest.h>

namespace json {
namespace {

// The integer rows sit on the edges of the range: INT64_MIN must decode, and 9223372036854775808,
// one past the maximum, must fail. Rows with the key "N" reach the field "n" through the
// comparison that ignores case.
TEST(JsonDecodeTest, IntegersOptionalStringsAndTrailingText) {
  struct Case {
    std::string text;
    Trailing trailing;
    bool ok;
    // This and `s` are compared only when `ok` is true; failing rows just fill them in.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each row, so a 0 or an unset string after null members shows that nothing was
    // written.
    std::int64_t n = 0;
    std::optional<std::string> s;
    auto err = Decode(c.text, Object{{Field::Int64("n", &n), Field::OptionalString("s", &s)}},
                      c.trailing);
    EXPECT_EQ(!err.has_value(), c.ok) << (err ? err->Text() : "");
    if (c.ok) {
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(s, c.s);
    }
  }
}

}  // namespace
}  // namespace json
