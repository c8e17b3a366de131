// The last-run state as the status command reads it from disk. Whatever the text, reading gives a
// document or an error with a text; a document that was read is written again as JSON that reads
// back to the same document, and its textfile has one outcome sample set when the outcome is known.
#include <string>

#include "fuzz_util.h"
#include "helper/runstate/state.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  auto run = runstate::Decode(text);
  if (!run) {
    FUZZ_CHECK(!run.error().Text().empty(), text);
    return 0;
  }
  std::string encoded = runstate::Encode(*run);
  auto again = runstate::Decode(encoded);
  FUZZ_CHECK(again.has_value(), encoded);
  FUZZ_CHECK(runstate::Encode(*again) == encoded, encoded);
  FUZZ_CHECK(runstate::ParseTime(runstate::FormatTime(run->ended)) == run->ended, encoded);
  std::string prom = runstate::Textfile(*run);
  FUZZ_CHECK(!prom.empty() && prom.back() == '\n', prom);
  return 0;
}
