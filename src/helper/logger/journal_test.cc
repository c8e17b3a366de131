/*
 * Runs loggers against a recorder listening on a scratch socket and checks where each record
 * lands. Except in the thread test, the same records also go through a second logger that has no
 * journal, and its output file is the reference: entry MESSAGE fields and fallback lines are
 * compared with it by position. Where a test expects delivery, the recorder has to exist before
 * the first record, because one failed send moves a JournalWriter to its fallback for good. Both
 * output files belong to the fixture, so a test that runs several cases empties them between
 * cases.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "helper/logger/logger.h"
#include "platform/journal/testing/recorder.h"
#include "testing/scratch.h"

namespace logger {
namespace {

using journaltest::Entry;
using journaltest::Recorder;

// All three parts are set, and the line is not 0, so that every CODE_ field is sent.
const Source kSource{"cmd::RunUpdate", "/src/cmd/tavrin-system-update/update.cc", 42};
// A fixed time makes the records of two loggers equal byte for byte, although they are written at
// different moments.
const char kTime[] = "2026-12-16T23:27:10.5+01:00";

// Splits at newlines and drops them, as the journal's MESSAGE also lacks the final one. A newline
// inside a record is escaped to a backslash and an n, so one record stays one line. Empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A scratch directory with the journal's socket path in it and two files: the standard error that
// JOURNAL_STREAM may name, and the one that records are written to as without a journal, to compare
// with.
class JournalLogTest : public ::testing::Test {
 protected:
  JournalLogTest() {
    // O_APPEND matters after a truncation: the next write lands at the new end, offset 0, instead
    // of at the old offset behind a gap of zero bytes.
    stderrFd_ = open(dir_.Path("stderr").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    plainFd_ = open(dir_.Path("plain").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(stderrFd_, 0);
    EXPECT_GE(plainFd_, 0);
  }
  ~JournalLogTest() override {
    close(stderrFd_);
    close(plainFd_);
  }

  std::string socketPath() const { return dir_.Path("socket"); }

  // JOURNAL_STREAM's value for a file, as systemd sets it.
  static std::string StreamOf(int fd) {
    // The value is device and inode in decimal: device 2049 and inode 77 give "2049:77".
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string JournalStream() const { return StreamOf(stderrFd_); }

  // A debug-level logger on the standard-error file, with JOURNAL_STREAM `stream`.
  std::unique_ptr<Logger> OnStandardError(const char* stream,
                                          std::chrono::milliseconds wait = kJournalWait) {
    // The identifier keeps its default, which the priority test expects in SYSLOG_IDENTIFIER.
    JournalWriter::Options options;
    options.socketPath = socketPath();
    options.wait = wait;
    return std::make_unique<Logger>(Level::kDebug,
                                    StandardErrorWriter(stderrFd_, stream, std::move(options)),
                                    [] { return std::string(kTime); });
  }
  // The same logger as without a journal, on the other file.
  std::unique_ptr<Logger> Plain() {
    // A null stream stands for an unset JOURNAL_STREAM, so each record is a plain write to the
    // file.
    return std::make_unique<Logger>(Level::kDebug, StandardErrorWriter(plainFd_, nullptr),
                                    [] { return std::string(kTime); });
  }

  std::string StandardErrorText() const { return testutil::ReadTextFile(dir_.Path("stderr")); }
  std::string PlainText() const { return testutil::ReadTextFile(dir_.Path("plain")); }

  // Declared first: the constructor body opens files in this directory, and it is destroyed after
  // the destructor body has closed them.
  testutil::ScratchDir dir_;
  int stderrFd_ = -1;
  int plainFd_ = -1;
};

// Text that JSON escaping changes, or keeps as it is: quotes, a newline, a control character,
// UTF-8, the line separator, an invalid byte.
const std::string kAwkward =
    "upgrade \"apt\" said:\nE: broken\x01 caf\xc3\xa9 \xe2\x80\xa8 \xff end";

TEST_F(JournalLogTest, EachLevelGoesWithItsPriorityAndTheStandardErrorLineAsMessage) {
  Recorder journal(socketPath());
  struct Case {
    Level level;
    std::string priority;
  } cases[] = {
      {Level::kError, "3"}, {Level::kWarn, "4"}, {Level::kInfo, "6"}, {Level::kDebug, "7"}};
  auto logger = OnStandardError(JournalStream().c_str());
  auto plain = Plain();
  for (const auto& c : cases) {
    // Both loggers get each record in the same order, so entry i and line i come from the same
    // case.
    for (Logger* l : {logger.get(), plain.get()}) {
      l->Log(c.level, kAwkward, {{"error", platform::Error(kAwkward)}, {"exit_code", 100}},
             kSource);
    }
  }
  std::vector<Entry> entries = journal.TakeQueued();
  std::vector<std::string> lines = Lines(PlainText());
  ASSERT_EQ(entries.size(), std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(LevelName(cases[i].level));
    const Entry& e = entries[i];
    EXPECT_EQ(e.Field("MESSAGE"), lines[i]);
    EXPECT_EQ(e.Field("PRIORITY"), cases[i].priority);
    EXPECT_EQ(e.Field("SYSLOG_IDENTIFIER"), "tavrin-system-update");
    EXPECT_EQ(e.Field("CODE_FILE"), kSource.file);
    EXPECT_EQ(e.Field("CODE_LINE"), "42");
    EXPECT_EQ(e.Field("CODE_FUNC"), kSource.function);
    // PRIORITY, SYSLOG_IDENTIFIER and MESSAGE, plus the three code fields. An exact count also
    // catches a field sent twice or one that nobody expects.
    EXPECT_EQ(e.fields.size(), 6u);
    EXPECT_FALSE(e.passedAsFile);
  }
  EXPECT_EQ(StandardErrorText(), "");

  // Programs the run starts inherit no socket of the logger.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error_code, a link that cannot be read gives an empty target instead of an
    // exception, and the prefix test below skips it.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:", 0) != 0) continue;
    int n = std::stoi(fd.path().filename().string());
    int flags = fcntl(n, F_GETFD);
    // The sign is tested first because a failed fcntl returns -1, which has every bit set and
    // would pass as FD_CLOEXEC.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "fd " << n << " " << target;
  }
}

TEST_F(JournalLogTest, RecordLargerThanADatagramArrivesWhole) {
  Recorder journal(socketPath());
  // Far past what one datagram may carry with the default socket buffers.
  std::string big;
  // The running number makes the pieces differ, so a lost or swapped part would change the text.
  // The loop stops at the first size of at least 409600 bytes.
  for (int i = 0; big.size() < 400 * 1024; ++i) big += "line " + std::to_string(i) + " \xc3\xa9 ";
  auto logger = OnStandardError(JournalStream().c_str());
  auto plain = Plain();
  for (Logger* l : {logger.get(), plain.get()}) {
    l->Log(Level::kError, "failed to upgrade all packages", {{"output", big}}, kSource);
    l->Log(Level::kInfo, "ending tavrin-system-update script", {}, kSource);
  }
  std::vector<Entry> entries = journal.TakeQueued();
  std::vector<std::string> lines = Lines(PlainText());
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(entries[0].passedAsFile);
  EXPECT_TRUE(entries[0].sealed);
  // Greater than the attribute alone, since MESSAGE also holds the JSON around it.
  EXPECT_GT(entries[0].Field("MESSAGE").size(), 400u * 1024);
  EXPECT_EQ(entries[0].Field("MESSAGE"), lines[0]);
  EXPECT_EQ(entries[0].Field("PRIORITY"), "3");
  // The large record did not turn the journal off.
  EXPECT_FALSE(entries[1].passedAsFile);
  EXPECT_EQ(entries[1].Field("MESSAGE"), lines[1]);
  EXPECT_EQ(StandardErrorText(), "");
}

TEST_F(JournalLogTest, JournalThatStopsReadingHoldsTheRunOnceThenStandardErrorTakesTheRest) {
  // Nothing reads the socket: its queue fills (by count or by the bytes waiting in it) well before
  // the last record.
  Recorder journal(socketPath());
  // 80 records with 8 KiB of padding each come to more than 640 KiB with nobody reading.
  const int total = 80;
  const std::string pad(8 * 1024, 'p');
  auto logger = OnStandardError(JournalStream().c_str());
  auto plain = Plain();
  // The clock covers the journal logger alone; the plain logger runs after it has stopped.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i)
    logger->Log(Level::kWarn, "record", {{"i", i}, {"pad", pad}}, kSource);
  auto took = std::chrono::steady_clock::now() - started;
  for (int i = 0; i < total; ++i)
    plain->Log(Level::kWarn, "record", {{"i", i}, {"pad", pad}}, kSource);

  // The record that meets the full queue waits about 1000 ms, with 50 ms of tolerance below. If
  // each record on the fallback waited again, three of them would already pass the upper limit of
  // 2500 ms.
  EXPECT_GE(took, kJournalWait - std::chrono::milliseconds(50));
  EXPECT_LT(took, kJournalWait + std::chrono::milliseconds(1500));
  std::vector<Entry> delivered = journal.TakeQueued();
  std::vector<std::string> fallback = Lines(StandardErrorText());
  std::vector<std::string> lines = Lines(PlainText());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(total));
  // Both sides must have records, or the switch from one to the other was not exercised.
  EXPECT_GE(delivered.size(), 1u);
  EXPECT_GE(fallback.size(), 1u);
  // Every record exactly once, in order: the first ones in the journal, the rest on standard error
  // exactly as without a journal.
  ASSERT_EQ(delivered.size() + fallback.size(), lines.size());
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i].Field("MESSAGE"), lines[i]) << i;
  }
  for (std::size_t i = 0; i < fallback.size(); ++i) {
    EXPECT_EQ(fallback[i], lines[delivered.size() + i]) << i;
  }
}

// What JOURNAL_STREAM holds in a case: nothing, the file that standard error is open on, a
// different file, or text that is not a device and inode pair.
enum class Stream { kNone, kStandardError, kOtherFile, kMalformed };
// What lies at the socket path in a case. The listening cases show that an available journal is
// still left alone when JOURNAL_STREAM does not name standard error.
enum class Socket { kListening, kMissing, kPlainFile };

TEST_F(JournalLogTest, RecordsGoToStandardErrorAsTheyAreWhenTheJournalIsNotThere) {
  struct Case {
    std::string name;
    Stream stream;
    Socket socket;
  } cases[] = {
      {"JOURNAL_STREAM unset", Stream::kNone, Socket::kListening},
      {"JOURNAL_STREAM names another file", Stream::kOtherFile, Socket::kListening},
      {"JOURNAL_STREAM malformed", Stream::kMalformed, Socket::kListening},
      {"no socket", Stream::kStandardError, Socket::kMissing},
      {"a plain file where the socket belongs", Stream::kStandardError, Socket::kPlainFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(stderrFd_, 0), 0);
    ASSERT_EQ(ftruncate(plainFd_, 0), 0);
    // Clears what an earlier case left at the path, since a socket cannot be bound to a name that
    // exists. A failure because nothing is there does not matter.
    unlink(socketPath().c_str());
    std::optional<Recorder> journal;
    if (c.socket == Socket::kListening) journal.emplace(socketPath());
    if (c.socket == Socket::kPlainFile) testutil::WriteTextFile(socketPath(), "");
    // The operator redirected standard error: systemd's variable still names the journal's stream.
    int other = open(dir_.Path("journal-stream").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::string value = c.stream == Stream::kStandardError ? JournalStream()
                        : c.stream == Stream::kOtherFile   ? StreamOf(other)
                        : c.stream == Stream::kMalformed   ? "journal"
                                                           : "";
    // Only the numbers in the string are needed from here on. The file itself stays in the
    // directory, so its inode is not given to another file.
    close(other);

    // The unset case passes null rather than the empty string held in value.
    auto logger = OnStandardError(c.stream == Stream::kNone ? nullptr : value.c_str());
    auto plain = Plain();
    for (Logger* l : {logger.get(), plain.get()}) {
      l->Log(Level::kInfo, "starting tavrin-system-update script", {}, kSource);
      l->Log(Level::kError, kAwkward, {{"exit_code", 100}}, kSource);
      // An empty source leaves the source member out, so that form of record is compared too.
      l->Log(Level::kDebug, "done", {}, Source{});
    }
    // Without this count, two empty files would pass the comparison below.
    EXPECT_EQ(Lines(PlainText()).size(), 3u);
    EXPECT_EQ(StandardErrorText(), PlainText());
    if (journal) {
      EXPECT_EQ(journal->TakeQueued().size(), 0u);
    }
  }
}

TEST_F(JournalLogTest, ConcurrentThreadsEachRecordArrivesWholeAndInItsThreadsOrder) {
  Recorder journal(socketPath());
  const int threads = 4, each = 50;
  const std::string pad(2000, 'x');
  std::vector<Entry> entries;
  // Reading has to go on while the writers log, or the queue could fill. The thread is the sole
  // user of entries until it is joined.
  std::thread reader([&] { entries = journal.ReadUntil(threads * each, 5000); });
  {
    // A generous wait: a reader slowed by the sanitizers must not look like a stalled journal.
    ScopedLogger scoped(OnStandardError(JournalStream().c_str(), std::chrono::seconds(20)));
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t, &pad] {
        for (int i = 0; i < each; ++i) Warn("line", {{"thread", t}, {"i", i}, {"pad", pad}});
      });
    }
    // The writers must finish before the scope ends, because ScopedLogger then destroys the logger
    // they use.
    for (auto& w : writers) w.join();
  }
  reader.join();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(threads * each));
  // next[t] is the number expected next from thread t. Threads may mix freely: thread 0 sending 0,
  // thread 1 sending 0, thread 0 sending 1 passes, but a thread's 1 before its 0 fails.
  std::vector<int> next(threads, 0);
  for (const Entry& e : entries) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object and fails
    // the next check.
    auto j = nlohmann::json::parse(e.Field("MESSAGE"), nullptr, false);
    ASSERT_TRUE(j.is_object()) << e.Field("MESSAGE").substr(0, 80);
    EXPECT_EQ(j["pad"], pad);
    EXPECT_EQ(e.Field("PRIORITY"), "4");
    int t = j["thread"];
    EXPECT_EQ(j["i"], next[t]++);
  }
  // Shows that no record ran into the wait and fell back.
  EXPECT_EQ(StandardErrorText(), "");
}

}  // namespace
}  // namespace logger
