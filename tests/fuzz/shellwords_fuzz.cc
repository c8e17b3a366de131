// Shell words of a command line. Whatever the line, the result is words or an error; words that
// came back, each written again between single quotes, split into exactly the same words.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "platform/exec/shellwords.h"

namespace {

std::string SingleQuoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fixed values for the expansions, blanks and quotes included.
  setenv("HOME", "/home/fuzz user", 1);
  setenv("FUZZ_VAR", "a  b'c\"", 1);
  setenv("EMPTY", "", 1);
  unsetenv("UNSET");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view line = fuzzutil::Text(data, size);
  // Brace groups multiply the words: a line with many of them is refused only once it reaches the
  // system's argument space, after some hundred megabytes of work under the sanitizers. The unit
  // tests cover that bound; here the groups are kept few enough that the words stay in the
  // hundreds and the fuzzer keeps its pace.
  if (std::count(line.begin(), line.end(), '{') > 6 ||
      std::count(line.begin(), line.end(), ',') > 12) {
    return 0;
  }
  auto words = exec::SplitCommandLine(line);
  if (!words) {
    FUZZ_CHECK(!words.error().Text().empty(), line);
    return 0;
  }
  FUZZ_CHECK(!words->empty(), line);

  std::string again;
  for (const std::string& w : *words) {
    if (!again.empty()) again += ' ';
    again += SingleQuoted(w);
  }
  auto reparsed = exec::SplitCommandLine(again);
  FUZZ_CHECK(reparsed.has_value(), again);
  FUZZ_CHECK(*reparsed == *words, again);
  return 0;
}
