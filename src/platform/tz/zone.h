#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tz {

// A daylight-saving rule in the POSIX TZ form ("CET-1CEST,M3.5.0,M10.5.0/3"), as it ends a
// TZif file and governs the instants after the file's last transition.
struct Rule {
  // When a change happens: a day of the year and a time of day in the local time then in force.
  struct Date {
    enum Kind { kJulian, kZeroBased, kMonthWeekDay } kind = kMonthWeekDay;
    int day = 0;      // kJulian: 1..365, February 29 never counted; kZeroBased: 0..365
    int month = 0;    // kMonthWeekDay: 1..12
    int week = 0;     // kMonthWeekDay: 1..5, 5 meaning the last
    int weekday = 0;  // kMonthWeekDay: 0 (Sunday)..6
    int time = 7200;  // seconds after local midnight, may be negative or past 24 hours
  };

  int stdOffset = 0;  // seconds east of UTC
  bool hasDst = false;
  int dstOffset = 0;
  Date start, end;

  // Parses a TZ text; nothing when it is malformed.
  static std::optional<Rule> Parse(std::string_view text);
  // The offset east of UTC, in seconds, at the instant.
  int OffsetAt(std::int64_t unixSeconds) const;
};

// A time zone: the offset from UTC at every instant.
class Zone {
 public:
  static Zone UTC();

  const std::string& Name() const { return name_; }
  // The offset east of UTC, in seconds, at the instant.
  int OffsetAt(std::int64_t unixSeconds) const;

  // Reads a zone from the contents of a TZif file (versions 1 to 4).
  static std::expected<Zone, platform::Error> FromTZif(std::string name, std::string_view data);

 private:
  struct Type {
    int offset;
    bool isDst;
  };

  std::string name_;
  std::vector<std::int64_t> transitions_;
  std::vector<std::uint8_t> transitionTypes_;
  std::vector<Type> types_;
  std::optional<Rule> extend_;
};

}  // namespace tz
