/*
 * Turns command-line words into flag settings held as text in one list, and builds the help text
 * from that list. Flags have to be added before parsing, since a flag word that matches no entry
 * is an error. Parse works through a shrinking copy of the words and hands flag words to ParseLong
 * or ParseShort, which may take the following word off that same list and store the result through
 * Set. An empty optional from these helpers means success; a filled one carries the error text.
 */
#include "platform/cli/flags.h"

#include <algorithm>

#include "platform/cli/quote.h"

namespace cli {
namespace {

std::string FlagDisplayName(const Flag& f) {
  if (f.shorthand != 0) return std::string("-") + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return std::nullopt;
}

void FlagSet::AddBool(std::string name, char shorthand, bool defaultValue, std::string usage) {
  // The text goes in twice, as default and as current value, so a flag that is not on the command
  // line reads as its default.
  std::string def = defaultValue ? "true" : "false";
  flags_.push_back(Flag{std::move(name), shorthand, FlagType::kBool, def, std::move(usage), def});
}

void FlagSet::AddString(std::string name, char shorthand, std::string defaultValue,
                        std::string usage) {
  flags_.push_back(Flag{std::move(name), shorthand, FlagType::kString, defaultValue,
                        std::move(usage), defaultValue});
}

Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* FlagSet::FindShort(char c) {
  for (Flag& f : flags_) {
    // Flags without a short form all hold 0, so a NUL character in a word must not match them.
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  return const_cast<FlagSet*>(this)->Find(name);
}

bool FlagSet::GetBool(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && ParseBool(f->value).value_or(false);
}

std::string FlagSet::GetString(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f == nullptr ? std::string() : f->value;
}

std::optional<std::string> FlagSet::Set(Flag& flag, const std::string& value) {
  if (flag.type == FlagType::kBool) {
    auto b = ParseBool(value);
    if (!b) {
      return "invalid argument " + Quote(value) + " for " + Quote(FlagDisplayName(flag)) +
             " flag: parsing " + Quote(value) + ": invalid syntax";
    }
    // Accepted spellings are stored in one form, so "T" becomes "true"; a refused one has returned
    // above with value and changed untouched.
    flag.value = *b ? "true" : "false";
  } else {
    flag.value = value;
  }
  flag.changed = true;
  return std::nullopt;
}

std::optional<std::string> FlagSet::ParseLong(const std::string& word,
                                              std::vector<std::string>& rest) {
  std::string name = word.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + word;
  // Optional, to tell "--name=" with its empty value from "--name" with none. The first "="
  // splits, so "--a=b=c" gives a the value "b=c".
  std::optional<std::string> value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  Flag* f = Find(name);
  if (f == nullptr) return "unknown flag: --" + name;
  if (value) return Set(*f, *value);
  // Comes before the look at the next word: in "--v false" a boolean v becomes true and "false"
  // stays positional.
  if (f->type == FlagType::kBool) return Set(*f, "true");
  if (rest.empty()) return "flag needs an argument: " + word;
  std::string next = rest.front();
  rest.erase(rest.begin());
  return Set(*f, next);
}

std::optional<std::string> FlagSet::ParseShort(const std::string& word,
                                               std::vector<std::string>& rest) {
  std::string shorthands = word.substr(1);
  // Each pass handles one letter. Only a boolean without a value after "=" leaves letters in
  // remaining; otherwise it stays empty and ends the loop. With boolean v and text o, "-vofile"
  // sets v to true, then o to "file".
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* f = FindShort(c);
    if (f == nullptr) {
      // The cast keeps a byte above 0x7F from becoming a huge code point where char is signed.
      return "unknown shorthand flag: " + QuoteRune(static_cast<unsigned char>(c)) + " in -" +
             shorthands;
    }
    std::string value;
    std::string remaining;
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
    } else if (f->type == FlagType::kBool) {
      value = "true";
      remaining = shorthands.substr(1);
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
    } else if (!rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
    } else {
      return "flag needs an argument: " + QuoteRune(static_cast<unsigned char>(c)) + " in -" +
             shorthands;
    }
    if (auto err = Set(*f, value)) return err;
    shorthands = remaining;
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> FlagSet::Parse(
    const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  while (!rest.empty()) {
    std::string word = rest.front();
    rest.erase(rest.begin());
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      positional.insert(positional.end(), rest.begin(), rest.end());
      break;
    }
    auto err = word[1] == '-' ? ParseLong(word, rest) : ParseShort(word, rest);
    // Flags set by earlier words keep their new values when a later word fails.
    if (err) return std::unexpected(*err);
  }
  return positional;
}

std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::pair<std::string, std::string>> lines;  // flag part, help part
  std::size_t maxlen = 0;
  for (const Flag* f : sorted) {
    // Both prefixes fill eight columns, so long names line up with or without a short form.
    std::string left = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name
                                         : "      --" + f->name;
    if (f->type == FlagType::kString) left += " string";
    maxlen = std::max(maxlen, left.size());
    std::string help = f->usage;
    if (f->type == FlagType::kBool && f->defaultValue != "false") {
      help += " (default " + f->defaultValue + ")";
    } else if (f->type == FlagType::kString && !f->defaultValue.empty()) {
      help += " (default " + Quote(f->defaultValue) + ")";
    }
    lines.emplace_back(std::move(left), std::move(help));
  }
  std::string out;
  for (const auto& [left, help] : lines) {
    out += left;
    // With maxlen 20, a flag part of 15 bytes gets 8 blanks.
    out.append(maxlen - left.size() + 3, ' ');
    out += help;
    out += '\n';
  }
  return out;
}

}  // namespace cli
