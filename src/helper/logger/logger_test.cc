/*
 * Checks log records from their smallest pieces up: escaping, time text, source names and whole
 * records, then the loggers that write them. The lower tests call the formatting functions
 * directly. The logger tests swap in a ScopedLogger that collects lines in memory or writes to a
 * socket, and one runs InitLogger in a child process so that the parent's logger and standard
 * error stay as they were.
 */
#include "helper/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "testing/child.h"

namespace logger {
namespace {

// Invalid UTF-8 gives one escaped U+FFFD per bad byte, so a cut-off sequence of two bytes gives
// two, while a real U+FFFD in the input passes through as its own bytes. The input with a NUL
// needs its length, 13, spelled out, because a string built from the literal alone would stop at
// the NUL.
TEST(EscapeTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain <a> & b", "plain <a> & b"},
      {"quote \" and \\ slash", "quote \\\" and \\\\ slash"},
      {"nl\ncr\rtab\t", "nl\\ncr\\rtab\\t"},
      {std::string("nul\0bel\x07 esc\x1b", 13), "nul\\u0000bel\\u0007 esc\\u001b"},
      {"del\x7f", "del\x7f"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad\xff\xfe", "bad\\ufffd\\ufffd"},
      {"trunc\xe2\x82", "trunc\\ufffd\\ufffd"},
      {"overlong\xc0\xaf", "overlong\\ufffd\\ufffd"},
      {"surrogate\xed\xa0\x80", "surrogate\\ufffd\\ufffd\\ufffd"},
      {"valid fffd \xef\xbf\xbd", "valid fffd \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

// Takes the calendar year and a month from 1 and converts them to tm's counts: 2025 becomes 125
// and March becomes 2.
std::tm Tm(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

// The clock reading is the same in each case: the offset is only printed, not added. 123450000 ns
// is .12345 once the trailing zeros are cut, and 1 ns keeps its eight leading zeros.
TEST(TimeFormatTest, FractionAndOffset) {
  struct Case {
    long nanos;
    long offset;
    std::string want;
  } cases[] = {
      {123450000, 3600, "2025-03-04T02:15:30.12345+01:00"},
      {0, 3600, "2025-03-04T02:15:30+01:00"},
      {0, 0, "2025-03-04T02:15:30Z"},
      {1, 0, "2025-03-04T02:15:30.000000001Z"},
      {500000000, -(3 * 3600 + 30 * 60), "2025-03-04T02:15:30.5-03:30"},
      {999999999, 5 * 3600 + 45 * 60, "2025-03-04T02:15:30.999999999+05:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(Tm(2025, 3, 4, 2, 15, 30), c.nanos, c.offset), c.want);
  }
}

TEST(TimeFormatTest, NowParsesBack) {
  // The clock is real here, so only the shape is checked; a fraction, when present, has one to
  // nine digits and doesn't end in 0.
  std::string now = FormatNow();
  // date, "T", time, optional fraction, zone
  EXPECT_TRUE(std::regex_match(
      now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << now;
}

// Compares the whole text, not parsed JSON, because member order, escaping and the final newline
// are part of what is checked.
TEST(RecordTest, MemberOrderAndTypes) {
  std::string rec = FormatRecord("T", Level::kWarn, Source{"ns::F", "/src/a.cc", 42}, "m\"sg",
                                 {{"text", "v"},
                                  {"error", platform::Error("boom")},
                                  {"exit_code", 2},
                                  {"neg", -1},
                                  {"nothing", nullptr}});
  EXPECT_EQ(rec,
            "{\"time\":\"T\",\"level\":\"WARN\",\"source\":{\"function\":\"ns::F\",\"file\":"
            "\"/src/a.cc\",\"line\":42},\"msg\":\"m\\\"sg\",\"text\":\"v\",\"error\":\"boom\","
            "\"exit_code\":2,\"neg\":-1,\"nothing\":null}\n");
}

TEST(RecordTest, SourceMembersWithoutValueAreLeftOut) {
  EXPECT_EQ(FormatRecord("T", Level::kInfo, Source{}, "m", {}),
            "{\"time\":\"T\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
  EXPECT_EQ(FormatRecord("T", Level::kDebug, Source{"", "f.cc", 0}, "m", {}),
            "{\"time\":\"T\",\"level\":\"DEBUG\",\"source\":{\"file\":\"f.cc\"},\"msg\":\"m\"}\n");
}

TEST(RecordTest, QualifiedFunctionNames) {
  struct Case {
    std::string sig, want;
  } cases[] = {
      {"int main(int, char**)", "main"},
      {"void cmd::RunUpdate(const cmd::RunDependencies&)", "cmd::RunUpdate"},
      {"std::optional<platform::Error> puppet::Service::EnableAgent()",
       "puppet::Service::EnableAgent"},
      {"std::expected<std::vector<std::__cxx11::basic_string<char> >, platform::Error> "
       "exec::Split(std::string_view)",
       "exec::Split"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.sig), c.want) << c.sig;
}

TEST(RecordTest, TreeFileNames) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/work/checkout/src/helper/os.cc", "/src/helper/os.cc"},
      {"../src/helper/os.cc", "/src/helper/os.cc"},
      {"../../src/helper/os.cc", "/src/helper/os.cc"},
      {"src/helper/os.cc", "/src/helper/os.cc"},
      {"/home/src/checkout/src/pkg/a.cc", "/src/pkg/a.cc"},
      {"/usr/include/c++/12/bits/x.h", "/usr/include/c++/12/bits/x.h"},
      {"f.cc", "f.cc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TreeFileName(c.path), c.want) << c.path;
  // The name the compiler gave this file, however this build folder was set up.
  EXPECT_EQ(Source::From(std::source_location::current()).file,
            "/src/helper/logger/logger_test.cc");
}

// Make's writer keeps a pointer to this object, so it must stay in place and outlive the logger;
// the tests give the logger an inner block for that. The fixed clock "T" keeps the real time out
// of the results.
struct Captured {
  std::vector<std::string> lines;
  std::unique_ptr<Logger> Make(Level level) {
    return std::make_unique<Logger>(
        level, [this](std::string_view r) { lines.emplace_back(r); },
        [] { return std::string("T"); });
  }
};

TEST(LoggerTest, LevelFilteringAndSource) {
  Captured cap;
  {
    ScopedLogger scoped(cap.Make(Level::kInfo));
    Debug("hidden");
    Info("shown", {{"k", "v"}});
    Warn("warned");
    Error("failed", {{"error", platform::Error("x")}});
  }
  ASSERT_EQ(cap.lines.size(), 3u);
  auto first = nlohmann::ordered_json::parse(cap.lines[0]);
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["msg"], "shown");
  EXPECT_EQ(first["k"], "v");
  // The expected name contains the suite and test names, so renaming the test changes it.
  EXPECT_EQ(first["source"]["function"], "logger::{anonymous}::LoggerTest_LevelFilteringAndSource_Test::TestBody");
  EXPECT_NE(first["source"]["file"].get<std::string>().find("logger_test.cc"), std::string::npos);
  EXPECT_GT(first["source"]["line"].get<int>(), 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(cap.lines[2])["level"], "ERROR");

  Captured debug;
  {
    ScopedLogger scoped(debug.Make(Level::kDebug));
    Debug("now shown");
  }
  ASSERT_EQ(debug.lines.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json::parse(debug.lines[0])["level"], "DEBUG");
}

TEST(LoggerTest, InitLoggerReplacesLoggerOnStandardError) {
  // Runs in a child, whose standard error is the records pipe once InitLogger has run.
  auto result = testutil::RunInChild([] {
    // Must come before InitLogger, which looks at the file open on standard error when it chooses
    // the writer.
    dup2(STDOUT_FILENO, STDERR_FILENO);
    InitLogger(false);
    Debug("dropped at info");
    InitLogger(true);
    Debug("kept at debug");
  });
  EXPECT_EQ(result.status, 0);
  auto recs = testutil::ParseRecords(result.out);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "kept at debug");
}

TEST(LoggerTest, EachRecordIsOneWriteEvenFromConcurrentThreads) {
  // A packet socket keeps the boundaries of every write, so each packet read back is exactly what
  // one write(2) carried.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  std::vector<std::string> packets;
  // Reading starts before the writers do: 200 records of over 8000 bytes may fill the socket, and
  // the writers would then wait for good. Only this thread touches packets until it is joined.
  std::thread reader([&] {
    // Larger than any record here; a packet read into a smaller buffer would lose its tail.
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = read(sv[1], buf.data(), buf.size())) > 0) packets.emplace_back(buf.data(), n);
  });
  const std::string big(8000, 'x');
  {
    ScopedLogger scoped(std::make_unique<Logger>(Level::kInfo, sv[0]));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, &big] {
        for (int i = 0; i < 50; ++i) Info("line", {{"thread", t}, {"i", i}, {"pad", big}});
      });
    }
    for (auto& th : threads) th.join();
  }
  // The logger does not close the descriptor itself. Closing it ends the stream, so read returns 0
  // and the reader can be joined.
  close(sv[0]);
  reader.join();
  close(sv[1]);
  ASSERT_EQ(packets.size(), 200u);
  for (const auto& p : packets) {
    ASSERT_EQ(p.back(), '\n');
    // With exceptions off, bad JSON gives a value that is no object, so the next check can show
    // the start of the packet.
    auto j = nlohmann::json::parse(p, nullptr, false);
    ASSERT_TRUE(j.is_object()) << p.substr(0, 80);
    EXPECT_EQ(j["pad"], big);
  }
}

}  // namespace
}  // namespace logger
