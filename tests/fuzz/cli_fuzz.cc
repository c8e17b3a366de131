// The command line. The input is split at NUL bytes into words and parsed with the program's flag
// set. A parse that succeeds is written back as --name=value words, "--" and the positional words,
// and that parses into the same values; the quoting used in the error messages decodes back to the
// text it quoted.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "platform/cli/flags.h"
#include "platform/cli/quote.h"
#include "platform/utf8.h"

namespace {

// The flags of the program's root command.
cli::FlagSet ProgramFlags() {
  cli::FlagSet flags;
  flags.AddBool("version", 'v', false, "Print version and exit");
  flags.AddBool("debug", 0, false, "Enable debug logs");
  flags.AddString("certname", 0, "", "Certificate name (required)");
  flags.AddBool("reboot", 0, true, "Set this flag false to prevent reboot");
  flags.AddBool("help", 'h', false, "help for tavrin-system-update");
  return flags;
}

// Names the flags of ProgramFlags() for the round trip; a flag missing here would be neither
// written back nor compared.
const char* const kNames[] = {"version", "debug", "certname", "reboot", "help"};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads back a text written by cli::Quote; nothing when it is not one.
std::optional<std::string> Unquote(std::string_view q) {
  // The length test keeps a lone quote from serving as both ends.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    // Reads exactly the given number of digits after the escape letter at i and leaves i on the
    // last one, so the loop's ++i moves past it. For \x41, i starts on the x, v becomes 4, then 4
    // * 16 + 1 = 65, and i ends on the 1.
    auto hex = [&](size_t digits) -> std::optional<char32_t> {
      if (q.size() - i - 1 < digits) return std::nullopt;
      char32_t v = 0;
      for (size_t k = 1; k <= digits; ++k) {
        int h = Hex(q[i + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(h);
      }
      i += digits;
      return v;
    };
    switch (q[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(q[i] == 'u' ? 4 : 8);
        if (!v) return std::nullopt;
        platform::AppendRune(out, *v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  std::vector<std::string> words;
  // Splits with empty words kept: "a", NUL, NUL, "b" gives "a", "" and "b", and empty input gives
  // one empty word. Without a further NUL, nul is npos and substr cuts the huge length to what is
  // left.
  for (size_t start = 0;;) {
    size_t nul = text.find('\0', start);
    words.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  for (const std::string& w : words) {
    std::string q = cli::Quote(w);
    FUZZ_CHECK(fuzzutil::IsValidUTF8(q), q);
    for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F, q);
    FUZZ_CHECK(Unquote(q) == w, q);
  }

  cli::FlagSet flags = ProgramFlags();
  auto positional = flags.Parse(words);
  // A refused command line is a valid outcome, as long as it comes with a message.
  if (!positional) {
    FUZZ_CHECK(!positional.error().empty(), text);
    return 0;
  }
  FUZZ_CHECK(positional->size() <= words.size(), text);

  std::vector<std::string> again;
  for (const char* name : kNames) {
    const cli::Flag* f = flags.Lookup(name);
    FUZZ_CHECK(f != nullptr, name);
    if (f->type == cli::FlagType::kBool) {
      FUZZ_CHECK(f->value == "true" || f->value == "false", f->value);
    }
    // Only flags marked as changed are written; the = form keeps name and value in one word, so an
    // empty value or one that starts with a dash stays with its flag.
    if (f->changed) again.push_back("--" + f->name + "=" + f->value);
  }
  // Ends the flags, so positional words that start with a dash are not parsed as flags.
  again.push_back("--");
  again.insert(again.end(), positional->begin(), positional->end());

  cli::FlagSet second = ProgramFlags();
  auto positionalAgain = second.Parse(again);
  FUZZ_CHECK(positionalAgain.has_value(), text);
  FUZZ_CHECK(*positionalAgain == *positional, text);
  for (const char* name : kNames) {
    // Flags that were not written back are compared too: both sets should hold the default.
    FUZZ_CHECK(second.Lookup(name)->value == flags.Lookup(name)->value, name);
  }
  return 0;
}
