// Arbitrary bytes handed to the parsers of outside text: every input must come back as a result or
// an error, never as a crash, a hang or a result that breaks the parser's own promises. Run under
// the sanitizers, this also catches out-of-bounds reads on truncated escapes and quotes.
#include <gtest/gtest.h>

#include <random>

#include "platform/envfile/envfile.h"
#include "platform/exec/shellwords.h"

namespace {

// Random text biased towards the characters the parsers treat specially.
std::string RandomText(std::mt19937& rng) {
  static const std::string special = "\"'\\$`{}(),;|&<>#=:~*? \t\r\nexportABC_.-0";
  std::uniform_int_distribution<int> len(0, 48), pick(0, 3), byte(0, 255);
  std::uniform_int_distribution<size_t> sp(0, special.size() - 1);
  std::string s;
  int n = len(rng);
  for (int i = 0; i < n; ++i) {
    s += pick(rng) == 0 ? static_cast<char>(byte(rng)) : special[sp(rng)];
  }
  return s;
}

TEST(RandomInputTest, EnvironmentFilesGiveEntriesOrAnError) {
  std::mt19937 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    std::string text = RandomText(rng);
    auto entries = envfile::ParseEnvFile(text);
    if (!entries) {
      EXPECT_FALSE(entries.error().Text().empty());
      continue;
    }
    // A name never holds what would change its meaning in the environment.
    for (const auto& [name, value] : *entries) {
      ASSERT_EQ(name.find_first_of(std::string("=\n\0", 3)), std::string::npos)
          << "name " << name << " from " << text;
    }
  }
}

TEST(RandomInputTest, CommandLinesGiveWordsOrAnError) {
  std::mt19937 rng(15122026);
  setenv("RANDOM_INPUT_VAR", "a b", 1);
  for (int i = 0; i < 20000; ++i) {
    std::string line = RandomText(rng);
    auto words = exec::SplitCommandLine(line);
    if (!words) {
      EXPECT_FALSE(words.error().Text().empty());
      continue;
    }
    ASSERT_FALSE(words->empty()) << line;
  }
}

}  // namespace
