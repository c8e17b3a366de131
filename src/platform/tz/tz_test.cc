/*
 * Tests zone loading, footer rules, date conversion and the zip reader, mostly against the zone
 * files installed on the host. Expected offsets are in seconds east of UTC and instants are built
 * from UTC calendar fields. Lookup tests copy real zone files under made-up or borrowed names, so
 * the offset that comes back tells which source was used. Tests that change environment variables
 * do so through RunInChild and judge the output it returns.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include "platform/tz/load.h"
#include "platform/tz/zip.h"
#include "platform/tz/zone.h"
#include "testing/child.h"
#include "testing/scratch.h"

namespace tz {
namespace {

using namespace std::chrono;
using testutil::ScratchDir;

constexpr char kSystemZones[] = "/usr/share/zoneinfo/";

// Seconds since 1970 for a UTC date and time; unixOf(1970, 1, 2, 1, 30) is 86400 + 3600 + 1800 =
// 91800.
std::int64_t unixOf(int y, unsigned m, unsigned d, int hh, int mm) {
  return sys_days{year_month_day{year{y}, month{m}, day{d}}}.time_since_epoch().count() * 86400 +
         hh * 3600 + mm * 60;
}

system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm) {
  return system_clock::time_point{seconds{unixOf(y, m, d, hh, mm)}};
}

// Leaves ZONEINFO and TZ unset and points the local file at a path that does not exist, so results
// do not depend on the environment of the test run.
Sources systemOnly() {
  Sources s;
  s.dirs = {kSystemZones};
  s.localtime = "/nonexistent/localtime";
  return s;
}

// Writes a zip archive of the given {archive name, file} members with Python's zipfile.
void makeZip(const std::string& zip, const std::vector<std::pair<std::string, std::string>>& files,
             bool deflate) {
  // With "-c", sys.argv[1] is the archive, sys.argv[2] the method, and name and file pairs start
  // at index 3. The archive comment is stored after the end record, so a reader cannot assume that
  // the record closes the file.
  std::vector<std::string> args = {"-c",
                                   "import sys, zipfile\n"
                                   "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED "
                                   "if sys.argv[2] == 'deflate' else zipfile.ZIP_STORED)\n"
                                   "for i in range(3, len(sys.argv), 2):\n"
                                   "    z.write(sys.argv[i + 1], sys.argv[i])\n"
                                   "z.comment = b'zone files for tests'\n"
                                   "z.close()\n",
                                   zip, deflate ? "deflate" : "store"};
  for (const auto& [name, file] : files) {
    args.push_back(name);
    args.push_back(file);
  }
  auto r = testutil::RunProgram("/usr/bin/python3", args);
  // A fatal failure here returns only from makeZip; the calling test carries on.
  ASSERT_EQ(r.status, 0) << r.err;
}

// The zone files agree with the C library's reading of the same files, before, across and after
// their transition tables (where the footer rule takes over).
TEST(ZoneTest, OffsetsAgreeWithTheCLibrary) {
  const char* zones[] = {"America/New_York",  "Europe/Paris",    "Europe/Dublin",
                         "Australia/Lord_Howe", "Pacific/Chatham", "America/St_Johns",
                         "America/Sao_Paulo", "Asia/Tehran",     "Africa/Casablanca",
                         "America/Nuuk",      "Antarctica/Troll", "Asia/Kolkata",
                         "Pacific/Kiritimati", "Pacific/Pago_Pago", "America/Santiago"};
  // TZ and tzset act on the whole process, so the comparison runs in a child and leaves the zone
  // of the test process alone.
  auto r = testutil::RunInChild([&] {
    int checked = 0;
    for (const char* name : zones) {
      std::string path = std::string(kSystemZones) + name;
      auto zone = LoadLocation(name, systemOnly());
      if (!zone) {
        std::cout << name << ": " << zone.error().Text() << "\n";
        continue;
      }
      // The absolute path makes the C library read the very file that LoadLocation has just read.
      setenv("TZ", path.c_str(), 1);
      tzset();
      // The step of 3 days, 3 hours and 17 minutes (271020 seconds) drifts through the hours of
      // the day, so samples do not keep landing on the same local time. It gives about 16,300
      // samples per zone.
      for (std::int64_t t = unixOf(1960, 1, 1, 0, 0); t < unixOf(2100, 1, 1, 0, 0);
           t += 3 * 86400 + 3 * 3600 + 17 * 60) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        localtime_r(&tt, &tm);
        ++checked;
        if (tm.tm_gmtoff != zone->OffsetAt(t)) {
          std::cout << name << " at " << t << ": libc " << tm.tm_gmtoff << ", ours "
                    << zone->OffsetAt(t) << "\n";
        }
      }
    }
    // Printed last on purpose: a load failure or a mismatch prints its line earlier, so output
    // that starts with "checked " means that there was none.
    std::cout << "checked " << checked << "\n";
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("checked ")) << r.out.substr(0, 4000);
}

// The instants sit on either side of local midnight. New York at 04:30 UTC is 00:30 in July (four
// hours behind) but 23:30 of the day before in January (five hours behind). Kolkata, 5:30 ahead,
// goes from 23:59 to 00:00 between 18:29 and 18:30 UTC. The two February rows cross the month's
// end in a common year and in a leap year.
TEST(ZoneTest, DateNearMidnightInFarZones) {
  struct Case {
    std::string zone;
    system_clock::time_point now;
    std::string want;
  } cases[] = {
      {"UTC", at(2024, 3, 10, 10, 30), "2024-03-10"},
      {"Pacific/Kiritimati", at(2024, 3, 10, 10, 30), "2024-03-11"},  // UTC+14
      {"Pacific/Pago_Pago", at(2024, 3, 10, 10, 30), "2024-03-09"},   // UTC-11
      {"Pacific/Kiritimati", at(2024, 3, 10, 9, 59), "2024-03-10"},
      {"America/New_York", at(2030, 7, 1, 4, 30), "2030-07-01"},  // daylight time, by the footer
      {"America/New_York", at(2030, 1, 1, 4, 30), "2029-12-31"},  // standard time
      {"Asia/Kolkata", at(2023, 12, 31, 18, 29), "2023-12-31"},
      {"Asia/Kolkata", at(2023, 12, 31, 18, 30), "2024-01-01"},
      {"Pacific/Kiritimati", at(2023, 2, 28, 10, 0), "2023-03-01"},
      {"Pacific/Kiritimati", at(2024, 2, 28, 10, 0), "2024-02-29"},
  };
  for (const auto& c : cases) {
    auto zone = LoadLocation(c.zone, systemOnly());
    ASSERT_TRUE(zone) << zone.error().Text();
    EXPECT_EQ(DateIn(*zone, c.now), c.want) << c.zone;
  }
}

TEST(LoadLocationTest, NamesAndSources) {
  ScratchDir scratch;
  const std::string far = std::string(kSystemZones) + "Pacific/Kiritimati";
  const std::string west = std::string(kSystemZones) + "Pacific/Pago_Pago";
  std::filesystem::create_directories(scratch.Path("zi/Test"));
  std::filesystem::create_directories(scratch.Path("zi/Europe"));
  // Test/Far is a name of the test's own with Kiritimati's data, so it can be found only through
  // ZONEINFO.
  std::filesystem::copy_file(far, scratch.Path("zi/Test/Far"));
  // A ZONEINFO entry wins over the system's file of the same name.
  std::filesystem::copy_file(far, scratch.Path("zi/Europe/Paris"));
  std::filesystem::create_directories(scratch.Path("zi/Bad"));
  testutil::WriteTextFile(scratch.Path("zi/Bad/Zone"), "not a zone file");
  // Here Europe/Paris holds Kiritimati's data: an offset of 14 hours means the archive was used,
  // one hour means the system file was.
  makeZip(scratch.Path("zones.zip"), {{"Test/West", west}, {"Europe/Paris", far}}, false);
  makeZip(scratch.Path("deflated.zip"), {{"Test/West", west}}, true);
  // Starts with the letters of a zip signature but has no archive structure behind them.
  testutil::WriteTextFile(scratch.Path("not-a.zip"), "PK but nothing else");

  const int kFar = 14 * 3600, kWest = -11 * 3600;
  const std::int64_t t = unixOf(2024, 3, 10, 10, 30);
  const int kParis = 3600;  // standard time on that day

  // A source that lacks the zone is passed over: Asia/Kolkata is not in zones.zip, so the system
  // file answers with 19800 seconds (5.5 hours). Bad/Zone and the two unusable archives show that
  // the first error outlives the later search, which finds nothing in the system directory. In the
  // "Local" rows with an empty or unknown TZ, `far` is set as the local file, so an offset of 0
  // proves that it was not used.
  struct Case {
    std::string name;
    std::optional<std::string> zoneinfo;
    std::optional<std::string> tzEnv;
    std::string localtime;
    int wantOffset;
    std::string wantError;  // empty: loads
  } cases[] = {
      {"", std::nullopt, std::nullopt, "", 0, ""},
      {"UTC", std::nullopt, std::nullopt, "", 0, ""},
      {"Local", std::nullopt, std::nullopt, far, kFar, ""},
      {"Local", std::nullopt, std::nullopt, "/nonexistent", 0, ""},
      {"Local", std::nullopt, "", far, 0, ""},
      {"Local", std::nullopt, ":Pacific/Pago_Pago", far, kWest, ""},
      {"Local", std::nullopt, "Pacific/Pago_Pago", far, kWest, ""},
      {"Local", std::nullopt, far, "", kFar, ""},
      {"Local", std::nullopt, "No/Such_Zone", far, 0, ""},
      {"../zoneinfo/UTC", std::nullopt, std::nullopt, "", 0, "invalid location name"},
      {"Europe/../UTC", std::nullopt, std::nullopt, "", 0, "invalid location name"},
      {"/usr/share/zoneinfo/UTC", std::nullopt, std::nullopt, "", 0, "invalid location name"},
      {"\\UTC", std::nullopt, std::nullopt, "", 0, "invalid location name"},
      {"No/Such_Zone", std::nullopt, std::nullopt, "", 0, "unknown time zone No/Such_Zone"},
      {"Europe/Paris", std::nullopt, std::nullopt, "", kParis, ""},
      {"Test/Far", scratch.Path("zi"), std::nullopt, "", kFar, ""},
      {"Europe/Paris", scratch.Path("zi"), std::nullopt, "", kFar, ""},
      {"Bad/Zone", scratch.Path("zi"), std::nullopt, "", 0, "malformed time zone information"},
      {"Test/West", scratch.Path("zones.zip"), std::nullopt, "", kWest, ""},
      {"Europe/Paris", scratch.Path("zones.zip"), std::nullopt, "", kFar, ""},
      {"Asia/Kolkata", scratch.Path("zones.zip"), std::nullopt, "", 19800, ""},
      {"Test/Missing", scratch.Path("zones.zip"), std::nullopt, "", 0,
       "unknown time zone Test/Missing"},
      {"Test/West", scratch.Path("deflated.zip"), std::nullopt, "", 0,
       "zip " + scratch.Path("deflated.zip") + ": unsupported compression for Test/West"},
      {"Test/West", scratch.Path("not-a.zip"), std::nullopt, "", 0,
       "zip " + scratch.Path("not-a.zip") + ": not a zip archive"},
      {"Asia/Kolkata", scratch.Path("nonexistent"), std::nullopt, "", 19800, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\" zoneinfo " + c.zoneinfo.value_or("-") + " TZ " +
                 c.tzEnv.value_or("-"));
    Sources s = systemOnly();
    s.zoneinfo = c.zoneinfo;
    s.tzEnv = c.tzEnv;
    s.localtime = c.localtime;
    auto zone = LoadLocation(c.name, s);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(zone);
      EXPECT_EQ(zone.error().Text(), c.wantError);
      // `zone` holds an error here, so the offset check below must not be reached.
      continue;
    }
    ASSERT_TRUE(zone) << zone.error().Text();
    EXPECT_EQ(zone->OffsetAt(t), c.wantOffset);
  }
}

TEST(LoadLocationTest, DirectoryNameIsAnError) {
  // The path exists, so the failed read is not taken for a missing zone. The doubled slash comes
  // from the separator added after a directory name that already ends in one.
  auto zone = LoadLocation("Europe", systemOnly());
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().Text(), "read /usr/share/zoneinfo//Europe: is a directory");
}

TEST(LoadLocationTest, SystemSourcesReadTheEnvironment) {
  auto r = testutil::RunInChild([] {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch.Path("Only"));
    std::filesystem::copy_file("/usr/share/zoneinfo/Pacific/Kiritimati", scratch.Path("Only/Here"));
    // Only/Here exists only in the scratch directory. The second lookup, after ZONEINFO is
    // removed, has to fail, which shows that the environment is read on each call and that the
    // first result is not reused.
    setenv("ZONEINFO", scratch.path().c_str(), 1);
    auto zone = LoadLocation("Only/Here");
    std::cout << (zone ? DateIn(*zone, at(2024, 3, 10, 10, 30)) : zone.error().Text()) << "\n";
    unsetenv("ZONEINFO");
    zone = LoadLocation("Only/Here");
    std::cout << (zone ? DateIn(*zone, at(2024, 3, 10, 10, 30)) : zone.error().Text()) << "\n";
  });
  EXPECT_EQ(r.out, "2024-03-11\nunknown time zone Only/Here\n");
}

// In these texts a positive number means west of UTC, while the parsed offsets count east: EST5
// becomes -18000 and <+0330>-3:30 becomes 12600. Daylight time without its own number is one hour
// ahead of standard time, but a given one may also be behind it, as in IST-1GMT0. The refused
// forms include a name under three letters, a missing offset, month 13, a single change date, day
// J0 (J days count from 1), an unclosed "<" and trailing text.
TEST(RuleTest, ParsesTheFooterForms) {
  struct Case {
    std::string text;
    bool ok;
    int std, dst;
  } cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", true, -5 * 3600, -4 * 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
      {"<+0330>-3:30", true, 12600, 12600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", true, -7200, -3600},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 3600, 0},
      {"EST5EDT4,J60/2,300/3", true, -5 * 3600, -4 * 3600},
      {"XXX3YYY", true, -3 * 3600, -2 * 3600},
      {"<+00>0<+02>-2,M3.5.0/1,M10.5.0/3", true, 0, 7200},
      {"EST", false, 0, 0},
      {"AB5", false, 0, 0},
      {"EST5EDT,M13.1.0,M11.1.0", false, 0, 0},
      {"EST5EDT,M3.2.0", false, 0, 0},
      {"EST5EDT,J0,J10", false, 0, 0},
      {"<EST5", false, 0, 0},
      {"EST5EDT,M3.2.0,M11.1.0x", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto rule = Rule::Parse(c.text);
    ASSERT_EQ(rule.has_value(), c.ok) << c.text;
    if (!rule) continue;
    EXPECT_EQ(rule->stdOffset, c.std) << c.text;
    // For a rule without daylight time the `dst` column repeats the standard offset, as in the
    // <+0330> row.
    EXPECT_EQ(rule->hasDst ? rule->dstOffset : rule->stdOffset, c.dst) << c.text;
  }
}

TEST(RuleTest, ChangeInstants) {
  auto rule = Rule::Parse("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(rule);
  // 2031: second Sunday of March is the 9th, first Sunday of November the 2nd.
  EXPECT_EQ(rule->OffsetAt(unixOf(2031, 3, 9, 6, 59)), -5 * 3600);
  // A change without a time happens at 02:00 on the clock in force before it. In March that is
  // 02:00 + 5 hours = 07:00 UTC, in November 02:00 + 4 hours = 06:00 UTC.
  EXPECT_EQ(rule->OffsetAt(unixOf(2031, 3, 9, 7, 0)), -4 * 3600);
  EXPECT_EQ(rule->OffsetAt(unixOf(2031, 11, 2, 5, 59)), -4 * 3600);
  EXPECT_EQ(rule->OffsetAt(unixOf(2031, 11, 2, 6, 0)), -5 * 3600);
  // Southern hemisphere: daylight time spans the new year.
  auto south = Rule::Parse("<-04>4<-03>,M9.1.6/24,M4.1.6/24");
  ASSERT_TRUE(south);
  // Daylight time starts in September and ends in April, so in January the start date of the same
  // year is still to come. A plain "between start and end" test would give the wrong offset here.
  EXPECT_EQ(south->OffsetAt(unixOf(2040, 1, 15, 12, 0)), -3 * 3600);
  EXPECT_EQ(south->OffsetAt(unixOf(2040, 6, 15, 12, 0)), -4 * 3600);
}

TEST(ZipTest, StoredEntries) {
  ScratchDir scratch;
  testutil::WriteTextFile(scratch.Path("a.txt"), "alpha");
  // 70000 bytes is more than a 16-bit size could hold (65535), so a length cut to 16 bits would
  // show in the comparison below.
  testutil::WriteTextFile(scratch.Path("b.txt"), std::string(70000, 'b'));
  makeZip(scratch.Path("t.zip"), {{"dir/a", scratch.Path("a.txt")}, {"b", scratch.Path("b.txt")}},
          false);
  auto a = ReadStoredZipEntry(scratch.Path("t.zip"), "dir/a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->found);
  EXPECT_EQ(a->data, "alpha");
  auto b = ReadStoredZipEntry(scratch.Path("t.zip"), "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data, std::string(70000, 'b'));
  // "dir" is only the leading part of the entry "dir/a"; names have to match in full.
  auto none = ReadStoredZipEntry(scratch.Path("t.zip"), "dir");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  // An archive that does not exist is reported as an entry not found, not as an error.
  auto missing = ReadStoredZipEntry(scratch.Path("nonexistent.zip"), "a");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
}

}  // namespace
}  // namespace tz
