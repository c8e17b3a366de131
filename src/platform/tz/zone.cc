/*
 * Turns time zone data into a mapping from Unix seconds to an offset east of UTC. Zone::FromTZif
 * reads a binary zone into sorted transition times, a type index for each and a table of offsets,
 * and hands the text footer to Rule::Parse, which walks it with Scanner. Zone::OffsetAt answers
 * from the table by binary search and passes instants from the last transition on to the rule, if
 * there is one. The rule works out its two yearly changes afresh for each query, so lookups change
 * no state.
 */
#include "platform/tz/zone.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tz {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year_month_day{year{y}, month{m}, day{d}}}.time_since_epoch().count();
}

int yearOf(std::int64_t unixSeconds) {
  using namespace std::chrono;
  // Rounds down for negative times too, where plain division would round towards zero: -1 gives
  // -((1 + 86399) / 86400) = -1, which is 1969-12-31.
  sys_days days{std::chrono::days{
      unixSeconds >= 0 ? unixSeconds / kSecondsPerDay
                       : -((-unixSeconds + kSecondsPerDay - 1) / kSecondsPerDay)}};
  return static_cast<int>(year_month_day{days}.year());
}

bool isLeap(int y) { return std::chrono::year{y}.is_leap(); }

// Reads a text parser's input one piece at a time.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return i_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Take(char c) {
    // Peek also gives '\0' at the end, so the Done test is what keeps Take('\0') from moving past
    // it.
    if (Peek() != c || Done()) return false;
    ++i_;
    return true;
  }

  // A zone abbreviation: three or more letters, or any text between "<" and ">".
  bool Name() {
    if (Take('<')) {
      size_t close = s_.find('>', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    size_t begin = i_;
    while (!Done() && ((Peek() >= 'a' && Peek() <= 'z') || (Peek() >= 'A' && Peek() <= 'Z'))) ++i_;
    return i_ - begin >= 3;
  }

  // An unsigned decimal number.
  std::optional<int> Number() {
    size_t begin = i_;
    long v = 0;
    while (!Done() && Peek() >= '0' && Peek() <= '9') {
      v = v * 10 + (Peek() - '0');
      // Checked after each digit, so a long run of digits stops well before v can overflow.
      if (v > 1000000) return std::nullopt;
      ++i_;
    }
    if (i_ == begin) return std::nullopt;
    return static_cast<int>(v);
  }

  // [+-]hh[:mm[:ss]] as seconds, with hours up to 167.
  std::optional<int> Duration() {
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    auto h = Number();
    if (!h || *h > 167) return std::nullopt;
    int total = *h * 3600;
    if (Take(':')) {
      auto m = Number();
      if (!m || *m > 59) return std::nullopt;
      total += *m * 60;
      if (Take(':')) {
        auto s = Number();
        if (!s || *s > 59) return std::nullopt;
        total += *s;
      }
    }
    // The sign covers the minutes and seconds as well: "-3:30" gives -(10800 + 1800) = -12600.
    return sign * total;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<Rule::Date> parseDate(Scanner& in) {
  Rule::Date d;
  if (in.Take('J')) {
    auto n = in.Number();
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    d.kind = Rule::Date::kJulian;
    d.day = *n;
  } else if (in.Take('M')) {
    auto m = in.Number();
    if (!m || *m < 1 || *m > 12 || !in.Take('.')) return std::nullopt;
    auto w = in.Number();
    if (!w || *w < 1 || *w > 5 || !in.Take('.')) return std::nullopt;
    auto wd = in.Number();
    // No lower bound is tested because Number takes no sign and so cannot give a negative value.
    if (!wd || *wd > 6) return std::nullopt;
    d.kind = Rule::Date::kMonthWeekDay;
    d.month = *m;
    d.week = *w;
    d.weekday = *wd;
  } else {
    auto n = in.Number();
    if (!n || *n > 365) return std::nullopt;
    d.kind = Rule::Date::kZeroBased;
    d.day = *n;
  }
  if (in.Take('/')) {
    auto t = in.Duration();
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

// Seconds from the Unix epoch to the change in `year`, counted in the local time then in force.
std::int64_t localSecondsOf(const Rule::Date& d, int year) {
  std::int64_t dayNumber = 0;
  switch (d.kind) {
    case Rule::Date::kJulian:
      // Day 60 is March 1 in every year. In a leap year February 29 comes before it, hence the
      // extra day: 60 - 1 + 1 = 60 days after January 1, against 59 in a common year.
      dayNumber = daysFromCivil(year, 1, 1) + d.day - 1 + (isLeap(year) && d.day >= 60 ? 1 : 0);
      break;
    case Rule::Date::kZeroBased:
      dayNumber = daysFromCivil(year, 1, 1) + d.day;
      break;
    case Rule::Date::kMonthWeekDay: {
      std::int64_t first = daysFromCivil(year, static_cast<unsigned>(d.month), 1);
      // 1970-01-01 was a Thursday (4).
      int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
      // Finds the first such weekday, then adds whole weeks. For M3.2.0 in 2024, March 1 is a
      // Friday (5), so (0 - 5 + 7) % 7 = 2 gives March 3, and one more week gives March 10.
      std::int64_t day = first + (d.weekday - firstWeekday + 7) % 7 + 7 * (d.week - 1);
      // Week 5 can run past the month's end and is then moved back a week. M10.5.0 in 2024 gives
      // October 6 + 28 days = November 3, which becomes October 27.
      std::int64_t nextMonth = d.month == 12 ? daysFromCivil(year + 1, 1, 1)
                                             : daysFromCivil(year, d.month + 1u, 1);
      while (day >= nextMonth) day -= 7;
      dayNumber = day;
      break;
    }
  }
  return dayNumber * kSecondsPerDay + d.time;
}

std::uint32_t be32(const unsigned char* p) {
  // Each byte is widened to unsigned first, so shifting the top one by 24 cannot run into a sign
  // bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::int64_t be64(const unsigned char* p) {
  return static_cast<std::int64_t>((std::uint64_t{be32(p)} << 32) | be32(p + 4));
}

}  // namespace

std::optional<Rule> Rule::Parse(std::string_view text) {
  Scanner in(text);
  Rule r;
  if (!in.Name()) return std::nullopt;
  auto stdOff = in.Duration();
  if (!stdOff) return std::nullopt;
  // TZ texts count hours west of UTC as positive, the reverse of the fields here: "CET-1" parses
  // to -3600 and is stored as 3600.
  r.stdOffset = -*stdOff;
  if (in.Done()) return r;
  if (!in.Name()) return std::nullopt;
  r.hasDst = true;
  // One hour ahead of standard time unless the text gives its own offset next.
  r.dstOffset = r.stdOffset + 3600;
  if (!in.Done() && in.Peek() != ',') {
    auto dstOff = in.Duration();
    if (!dstOff) return std::nullopt;
    r.dstOffset = -*dstOff;
  }
  if (in.Done()) {
    // The rule that applies when a zone names daylight time without saying when.
    r.start = Date{Date::kMonthWeekDay, 0, 3, 2, 0, 7200};
    r.end = Date{Date::kMonthWeekDay, 0, 11, 1, 0, 7200};
    return r;
  }
  if (!in.Take(',')) return std::nullopt;
  auto start = parseDate(in);
  if (!start || !in.Take(',')) return std::nullopt;
  auto end = parseDate(in);
  // Text left over after the second date makes the whole rule malformed.
  if (!end || !in.Done()) return std::nullopt;
  r.start = *start;
  r.end = *end;
  return r;
}

int Rule::OffsetAt(std::int64_t t) const {
  if (!hasDst) return stdOffset;
  // The rule's dates are local, so the year must be too: at 23:30 UTC on December 31, a zone one
  // hour east is already in the next year.
  int year = yearOf(t + stdOffset);
  // Each change is written in the local time it ends: the start in standard time, the end in
  // daylight time. With offsets 3600 and 7200, a start at 02:00 and an end at 03:00 both fall at
  // 01:00 UTC.
  std::int64_t startUTC = localSecondsOf(start, year) - stdOffset;
  std::int64_t endUTC = localSecondsOf(end, year) - dstOffset;
  // Where the start comes later in the year than the end, as in the southern hemisphere, daylight
  // time is everything outside the stretch from end to start.
  bool dst = startUTC < endUTC ? (t >= startUTC && t < endUTC) : !(t >= endUTC && t < startUTC);
  return dst ? dstOffset : stdOffset;
}

Zone Zone::UTC() {
  Zone z;
  z.name_ = "UTC";
  // OffsetAt reads the first type when there are no transitions and no rule, so even this zone
  // needs one.
  z.types_.push_back({0, false});
  return z;
}

int Zone::OffsetAt(std::int64_t t) const {
  if (transitions_.empty()) return extend_ ? extend_->OffsetAt(t) : types_.front().offset;
  if (t < transitions_.front()) return types_.front().offset;
  if (t >= transitions_.back() && extend_) return extend_->OffsetAt(t);
  // upper_bound finds the first transition after t, and the one before it is in force, so t equal
  // to a transition already has the new offset. The checks above rule out a result at the
  // beginning, where subtracting 1 would go below zero.
  size_t i = static_cast<size_t>(
      std::upper_bound(transitions_.begin(), transitions_.end(), t) - transitions_.begin() - 1);
  return types_[transitionTypes_[i]].offset;
}

std::expected<Zone, platform::Error> Zone::FromTZif(std::string name, std::string_view data) {
  auto bad = [] { return std::unexpected(platform::Error("malformed time zone information")); };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t size = data.size();
  size_t pos = 0;

  struct Counts {
    std::uint32_t isut, isstd, leap, time, type, chars;
  };
  auto header = [&](Counts& c) -> bool {
    if (size - pos < 44 || std::memcmp(p + pos, "TZif", 4) != 0) return false;
    const unsigned char* h = p + pos + 20;
    c = {be32(h), be32(h + 4), be32(h + 8), be32(h + 12), be32(h + 16), be32(h + 20)};
    pos += 44;
    return true;
  };
  // Adds up in 64 bits, since the counts come from the file and could overflow 32. Two
  // transitions, one type and 4 name bytes with 4-byte times make 8 + 2 + 6 + 4 = 20.
  auto blockSize = [](const Counts& c, size_t timeSize) -> std::uint64_t {
    return std::uint64_t{c.time} * timeSize + c.time + std::uint64_t{c.type} * 6 + c.chars +
           std::uint64_t{c.leap} * (timeSize + 4) + c.isstd + c.isut;
  };

  Counts c{};
  if (!header(c)) return bad();
  char version = static_cast<char>(p[4]);
  size_t timeSize = 4;
  if (version != '\0') {
    // Later versions repeat the data with 8-byte times. The first block is skipped, and the second
    // header replaces the counts.
    if (blockSize(c, 4) > size - pos) return bad();
    pos += blockSize(c, 4);
    if (!header(c)) return bad();
    timeSize = 8;
  }
  // OffsetAt relies on at least one type. The size test covers the whole block at once, so the
  // loops below need no bounds checks of their own.
  if (c.type == 0 || blockSize(c, timeSize) > size - pos) return bad();

  Zone z;
  z.name_ = std::move(name);
  const unsigned char* b = p + pos;
  for (std::uint32_t i = 0; i < c.time; ++i) {
    // The signed cast keeps 4-byte times before 1970 negative when they are widened.
    z.transitions_.push_back(timeSize == 8 ? be64(b + i * 8)
                                           : static_cast<std::int32_t>(be32(b + i * 4)));
  }
  b += std::uint64_t{c.time} * timeSize;
  for (std::uint32_t i = 0; i < c.time; ++i) {
    // OffsetAt uses these bytes as indexes into types_ without checking them again.
    if (b[i] >= c.type) return bad();
    z.transitionTypes_.push_back(b[i]);
  }
  b += c.time;
  for (std::uint32_t i = 0; i < c.type; ++i) {
    z.types_.push_back({static_cast<std::int32_t>(be32(b + i * 6)), b[i * 6 + 4] != 0});
  }
  // The binary search needs ascending times; equal neighbours are accepted.
  if (!std::is_sorted(z.transitions_.begin(), z.transitions_.end())) return bad();
  pos += blockSize(c, timeSize);

  if (timeSize == 8) {
    // The footer: a newline, a TZ text (possibly empty) and a newline.
    if (pos >= size || p[pos] != '\n') return bad();
    size_t end = data.find('\n', pos + 1);
    if (end == std::string_view::npos) return bad();
    std::string_view footer = data.substr(pos + 1, end - pos - 1);
    // Without a rule, the last transition's offset holds for all later instants.
    if (!footer.empty()) {
      z.extend_ = Rule::Parse(footer);
      if (!z.extend_) return bad();
    }
  }
  return z;
}

}  // namespace tz
