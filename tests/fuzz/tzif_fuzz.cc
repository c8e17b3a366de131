// Time-zone files (TZif, versions 1 to 4) and the POSIX TZ rule that ends them. Whatever the
// bytes, reading gives a zone or an error; a zone answers an offset at every instant of the range
// the program can meet, the same twice, and a date in it that reads YYYY-MM-DD; a rule gives
// either its standard or its daylight offset.
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "platform/tz/load.h"
#include "platform/tz/zone.h"

namespace {

// Instants from year -1200 to year 5100, the range the program's clock can report and more.
constexpr std::int64_t kEarliest = -100'000'000'000;
constexpr std::int64_t kLatest = 100'000'000'000;

bool IsDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::int64_t Instant(std::uint64_t bits) {
  return kEarliest +
         static_cast<std::int64_t>(bits % static_cast<std::uint64_t>(kLatest - kEarliest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view bytes = fuzzutil::Text(data, size);
  std::int64_t instants[] = {0,
                             1'000'000'000,
                             1'800'000'000,
                             2'147'483'647,
                             4'102'444'800,
                             -2'147'483'648,
                             kEarliest,
                             kLatest,
                             0};
  if (size >= 8) {
    std::uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = bits << 8 | data[size - 1 - i];
    instants[8] = Instant(bits);
  }

  if (auto rule = tz::Rule::Parse(bytes)) {
    for (std::int64_t t : instants) {
      int off = rule->OffsetAt(t);
      FUZZ_CHECK(off == rule->stdOffset || (rule->hasDst && off == rule->dstOffset), bytes);
    }
  }

  auto zone = tz::Zone::FromTZif("Fuzz/Zone", bytes);
  if (!zone) {
    FUZZ_CHECK(!zone.error().Text().empty(), "");
    return 0;
  }
  FUZZ_CHECK(zone->Name() == "Fuzz/Zone", zone->Name());
  for (std::int64_t t : instants) {
    int off = zone->OffsetAt(t);
    FUZZ_CHECK(zone->OffsetAt(t) == off, "");
    // The system clock counts nanoseconds in 64 bits: years 1678 to 2261.
    if (t < -9'000'000'000 || t > 9'000'000'000) continue;
    if (off < -7 * 86400 || off > 7 * 86400) continue;
    std::string date =
        tz::DateIn(*zone, std::chrono::system_clock::time_point(std::chrono::seconds(t)));
    FUZZ_CHECK(IsDate(date), date);
  }
  return 0;
}
