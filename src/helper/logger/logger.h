#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "helper/logger/record.h"
#include "platform/journal/journal.h"

namespace logger {

// Writes JSON log records. Each record is handed to the writer whole, under the logger's lock, so
// records from concurrent threads never interleave. Records below the logger's level are dropped.
class Logger {
 public:
  using Writer = std::function<void(std::string_view record)>;
  // A writer that also gets the record's level and source, e.g. for the journal's priority.
  using EntryWriter =
      std::function<void(Level level, const Source& source, std::string_view record)>;
  using Clock = std::function<std::string()>;

  // A logger that writes each record with one write(2) to `fd`.
  Logger(Level level, int fd);
  Logger(Level level, Writer writer, Clock clock = FormatNow);
  Logger(Level level, EntryWriter writer, Clock clock = FormatNow);

  Level level() const { return level_; }
  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(level_); }

  void Log(Level level, std::string_view msg, std::vector<Attr> attrs, const Source& source);

  // Writes no record any more: the lock is taken for good, so a record that any thread starts
  // after this waits until the process ends. For a process about to end at once, whose last
  // records are written; the calling thread must write none itself.
  void Close();

 private:
  Level level_;
  EntryWriter writer_;
  Clock clock_;
  std::mutex mu_;
};

// The journal's priority for a record of `level`: 3 (error), 4 (warning), 6 (info) or 7 (debug).
int JournalPriority(Level level);

// The name that the journal files the program's records under (SYSLOG_IDENTIFIER). It is the name
// the journal gives to the service's standard error under the shipped unit (the base name of its
// ExecStart), and it is fixed rather than taken from argv[0], so that `journalctl -t` finds the
// records however the program was started (a symlink, a renamed copy, a launcher).
inline constexpr char kJournalIdentifier[] = "tavrin-system-update";

// The longest a record waits for a journal that does not read its socket before it goes to standard
// error instead.
inline constexpr std::chrono::milliseconds kJournalWait{1000};

// Hands records to the journal in its native protocol, each as one entry with MESSAGE = the record
// without its final newline (what the journal stores for the same line on standard error),
// PRIORITY from the record's level, SYSLOG_IDENTIFIER, and CODE_FILE, CODE_LINE and CODE_FUNC from
// the record's source. A record the journal does not take (no socket, a send that fails, a queue
// that stays full for `wait`, a large entry that cannot be passed) is written to `fallbackFd` with
// one write, exactly as without the journal, and so is every later record: records keep their
// order, and a journal that stopped reading holds the run up only once. Safe for concurrent use.
class JournalWriter {
 public:
  struct Options {
    std::string socketPath = journal::kSocketPath;
    std::string identifier = kJournalIdentifier;
    std::chrono::milliseconds wait = kJournalWait;
  };

  JournalWriter(int fallbackFd, Options options);

  void Write(Level level, const Source& source, std::string_view record);

 private:
  std::mutex mu_;
  int fallbackFd_;
  std::string identifier_;
  journal::Socket socket_;
  bool onFallback_ = false;
};

// The writer for records on `fd`, the process's standard error: when `journalStream` (the value of
// JOURNAL_STREAM) names the file open on `fd`, the journal reads it, and records go to the journal
// through a JournalWriter with `options`; otherwise each record is written to `fd` with one write.
Logger::EntryWriter StandardErrorWriter(int fd, const char* journalStream,
                                        JournalWriter::Options options = {});

// Builds a logger writing to standard error at level debug (when `debug`) or info, with the source
// member on, and makes it the process-wide logger. A later call replaces the earlier logger. Call
// only from the main flow, before any thread that logs has started. When standard error is the
// journal's stream (JOURNAL_STREAM names it), records go to the journal's socket with their
// priority instead (see JournalWriter); all loggers of the process share that one socket.
void InitLogger(bool debug);

// The process-wide logger; an info-level logger on standard error (or the journal, as InitLogger
// decides) until InitLogger is called.
Logger& Default();

// Replaces the process-wide logger for the lifetime of this object.
class ScopedLogger {
 public:
  explicit ScopedLogger(std::unique_ptr<Logger> logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::unique_ptr<Logger> mine_;
  Logger* previous_;
};

// The message of the latest error record that Error wrote (empty before the first); safe to call
// from any thread, also while a record is being written.
std::string LastError();

// Writes one record through the process-wide logger.
void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
           std::source_location loc = std::source_location::current());
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
          std::source_location loc = std::source_location::current());
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
          std::source_location loc = std::source_location::current());
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
           std::source_location loc = std::source_location::current());

}  // namespace logger
