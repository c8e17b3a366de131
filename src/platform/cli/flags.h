#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class FlagType { kBool, kString };

// The boolean texts flags accept: 1 t T true TRUE True for true, 0 f F false FALSE False for false.
std::optional<bool> ParseBool(std::string_view text);

struct Flag {
  std::string name;
  char shorthand = 0;  // 0 when the flag has no short form
  FlagType type = FlagType::kBool;
  std::string defaultValue;
  std::string usage;
  std::string value;     // the current value as text; starts as the default
  bool changed = false;  // set on the command line
};

// A set of long and short flags parsed from command-line words.
//
// A word beginning with "--" names a long flag ("--name" or "--name=value"); a word beginning with
// one "-" holds one or more short flags; a lone "-" and every other word are positional; "--" ends
// the flags. Boolean flags take a value only after "="; a bare boolean flag means true. A text flag
// takes the next word as its value, whatever it begins with. A flag given twice keeps its last
// value. Parsing stops at the first bad word.
class FlagSet {
 public:
  void AddBool(std::string name, char shorthand, bool defaultValue, std::string usage);
  void AddString(std::string name, char shorthand, std::string defaultValue, std::string usage);

  // Parses the words; gives the positional words, or the error text.
  std::expected<std::vector<std::string>, std::string> Parse(const std::vector<std::string>& args);

  const Flag* Lookup(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;

  // One line per flag, sorted by long name, help texts aligned three blanks after the longest
  // flag part, and " (default ...)" after a help text when the default is not the zero value.
  std::string FlagUsages() const;

 private:
  Flag* Find(std::string_view name);
  Flag* FindShort(char c);
  std::optional<std::string> Set(Flag& flag, const std::string& value);
  std::optional<std::string> ParseLong(const std::string& word, std::vector<std::string>& rest);
  std::optional<std::string> ParseShort(const std::string& word, std::vector<std::string>& rest);

  std::vector<Flag> flags_;
};

}  // namespace cli
