#include "platform/exec/shellwords.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace exec {
namespace {

using platform::Error;

// One character or reference of a word as written, before expansion.
struct Token {
  enum Kind {
    kRaw,         // an unquoted, unescaped character: may take part in brace or tilde syntax
    kLiteral,     // a quoted or escaped character
    kVar,         // an unquoted variable reference: its value is split at blanks
    kQuotedVar,   // a variable reference between double quotes
    kEmptyQuote,  // the opening of a quote: makes the word exist even when it stays empty
  };
  Kind kind;
  char c = 0;
  std::string name;
};

using Word = std::vector<Token>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isOperator(char c) {
  return c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')';
}
bool isRaw(const Token& t, char c) { return t.kind == Token::kRaw && t.c == c; }

Error commandSubstitution(std::string_view how) {
  return Error("command substitution " + std::string(how) + " is not supported");
}

// Reads a "$" reference starting at line[i] into `word`; gives the index after it.
std::expected<size_t, Error> lexDollar(std::string_view line, size_t i, bool quoted, Word& word) {
  size_t next = i + 1;
  if (next < line.size() && line[next] == '(')
    return std::unexpected(commandSubstitution("\"$(\""));
  if (next < line.size() && line[next] == '{') {
    size_t close = line.find('}', next + 1);
    if (close == std::string_view::npos) return std::unexpected(Error("unterminated \"${\""));
    std::string_view name = line.substr(next + 1, close - next - 1);
    bool valid = !name.empty() && isNameStart(name[0]);
    for (char c : name) valid = valid && isNameChar(c);
    if (!valid) {
      return std::unexpected(Error("bad substitution \"${" + std::string(name) + "}\""));
    }
    word.push_back({quoted ? Token::kQuotedVar : Token::kVar, 0, std::string(name)});
    return close + 1;
  }
  if (next < line.size() && isNameStart(line[next])) {
    size_t end = next;
    while (end < line.size() && isNameChar(line[end])) ++end;
    word.push_back(
        {quoted ? Token::kQuotedVar : Token::kVar, 0, std::string(line.substr(next, end - next))});
    return end;
  }
  word.push_back({Token::kLiteral, '$', {}});
  return next;
}

// Reads a double-quoted text whose opening quote is line[i - 1]; gives the index after the
// closing quote.
std::expected<size_t, Error> lexDoubleQuoted(std::string_view line, size_t i, Word& word) {
  word.push_back({Token::kEmptyQuote, 0, {}});
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') return i + 1;
    if (c == '`') return std::unexpected(commandSubstitution("\"`\""));
    if (c == '$') {
      auto next = lexDollar(line, i, /*quoted=*/true, word);
      if (!next) return next;
      i = *next;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[i + 1];
      if (e == '$' || e == '`' || e == '"' || e == '\\' || e == '\n') {
        word.push_back({Token::kLiteral, e, {}});
        i += 2;
        continue;
      }
    }
    word.push_back({Token::kLiteral, c, {}});
    ++i;
  }
  return std::unexpected(Error("unterminated double quote"));
}

// Cuts the line into words of tokens; nothing is expanded yet.
std::expected<std::vector<Word>, Error> lex(std::string_view line) {
  std::vector<Word> words;
  Word word;
  bool inWord = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return std::unexpected(Error("unterminated single quote"));
      }
      word.push_back({Token::kEmptyQuote, 0, {}});
      for (size_t j = i + 1; j < close; ++j) word.push_back({Token::kLiteral, line[j], {}});
      i = close + 1;
    } else if (c == '"') {
      auto next = lexDoubleQuoted(line, i + 1, word);
      if (!next) return std::unexpected(next.error());
      i = *next;
    } else if (c == '\\') {
      if (i + 1 < line.size()) {
        word.push_back({Token::kLiteral, line[i + 1], {}});
        i += 2;
      } else {
        word.push_back({Token::kLiteral, '\\', {}});
        ++i;
      }
    } else if (c == '$') {
      auto next = lexDollar(line, i, /*quoted=*/false, word);
      if (!next) return std::unexpected(next.error());
      i = *next;
    } else if (c == '`') {
      return std::unexpected(commandSubstitution("\"`\""));
    } else if (isOperator(c)) {
      return std::unexpected(Error("operator \"" + std::string(1, c) + "\" is not supported"));
    } else {
      word.push_back({Token::kRaw, c, {}});
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// What the words of one program call may take at most, counted as execve counts them: each word
// with its terminating NUL and its pointer. Brace groups multiply, so a short line can ask for
// more words than any program could be started with; expansion stops there instead of running
// out of time and memory. The partial words made on the way count as well, since a deep nest of
// groups makes many of them for each word.
size_t argumentSpace() {
  long max = sysconf(_SC_ARG_MAX);
  return max > 0 ? static_cast<size_t>(max) : size_t{2} << 20;
}

// Appends to `out` the words that brace expansion makes of `word`, in order. False, with `out`
// incomplete, once the words and partial words made so far take more than `budget` (reduced by
// what they take).
bool expandBraces(const Word& word, std::vector<Word>& out, size_t& budget) {
  for (size_t open = 0; open < word.size(); ++open) {
    if (!isRaw(word[open], '{')) continue;
    int depth = 0;
    size_t close = 0;
    std::vector<size_t> commas;
    for (size_t j = open; j < word.size() && close == 0; ++j) {
      if (isRaw(word[j], '{')) {
        ++depth;
      } else if (isRaw(word[j], '}')) {
        if (--depth == 0) close = j;
      } else if (isRaw(word[j], ',') && depth == 1) {
        commas.push_back(j);
      }
    }
    if (close == 0 || commas.empty()) continue;
    commas.push_back(close);
    size_t memberStart = open + 1;
    for (size_t end : commas) {
      Word expanded(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(open));
      expanded.insert(expanded.end(), word.begin() + static_cast<std::ptrdiff_t>(memberStart),
                      word.begin() + static_cast<std::ptrdiff_t>(end));
      expanded.insert(expanded.end(), word.begin() + static_cast<std::ptrdiff_t>(close) + 1,
                      word.end());
      if (expanded.size() > budget) return false;
      budget -= expanded.size();
      if (!expandBraces(expanded, out, budget)) return false;
      memberStart = end + 1;
    }
    return true;
  }
  size_t cost = word.size() + 1 + sizeof(char*);
  if (cost > budget) return false;
  budget -= cost;
  out.push_back(word);
  return true;
}

// Appends to `out` the words that tilde and variable expansion make of `word`.
void expandWord(const Word& word, std::vector<std::string>& out) {
  std::string text;
  bool exists = false;
  size_t start = 0;
  if (!word.empty() && isRaw(word[0], '~') && (word.size() == 1 || isRaw(word[1], '/'))) {
    if (const char* home = std::getenv("HOME")) {
      text = home;
      exists = true;
      start = 1;
    }
  }
  for (size_t i = start; i < word.size(); ++i) {
    const Token& t = word[i];
    switch (t.kind) {
      case Token::kRaw:
      case Token::kLiteral:
        text += t.c;
        exists = true;
        break;
      case Token::kEmptyQuote:
        exists = true;
        break;
      case Token::kQuotedVar:
        if (const char* value = std::getenv(t.name.c_str())) text += value;
        exists = true;
        break;
      case Token::kVar: {
        const char* value = std::getenv(t.name.c_str());
        for (const char* p = value; p != nullptr && *p != '\0'; ++p) {
          if (!isBlank(*p)) {
            text += *p;
            exists = true;
          } else if (exists) {
            out.push_back(std::move(text));
            text.clear();
            exists = false;
          }
        }
        break;
      }
    }
  }
  if (exists) out.push_back(std::move(text));
}

}  // namespace

std::expected<std::vector<std::string>, platform::Error> SplitCommandLine(std::string_view line) {
  auto lexed = lex(line);
  if (!lexed) return std::unexpected(lexed.error());
  std::vector<std::string> words;
  size_t budget = argumentSpace();
  for (const Word& word : *lexed) {
    std::vector<Word> braced;
    if (!expandBraces(word, braced, budget)) {
      return std::unexpected(Error("brace expansion: argument list too long"));
    }
    for (const Word& w : braced) expandWord(w, words);
  }
  if (words.empty()) return std::unexpected(Error("empty command line"));
  return words;
}

}  // namespace exec
