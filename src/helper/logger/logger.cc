/*
 * Carries log calls to standard error or the journal. Debug, Info, Warn and Error go through Write
 * to the current logger, which formats the record under its lock and passes it to its writer
 * function. That writer either writes to a descriptor or uses a JournalWriter, which turns to the
 * descriptor for good after a failed send. The current logger is an atomic pointer, so it can be
 * swapped while other threads read it, but what it points to must outlive their use.
 */
#include "helper/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace logger {
namespace {

// EINTR means that no byte was written, so trying again cannot double a record.
void WriteRecord(int fd, std::string_view record) {
  // One write per record; a failure to write is ignored.
  while (::write(fd, record.data(), record.size()) < 0 && errno == EINTR) {
  }
}

Logger::EntryWriter FdWriter(int fd) {
  return [fd](Level, const Source&, std::string_view record) { WriteRecord(fd, record); };
}

// std::function needs a copyable callable, so the writer is held by shared_ptr; copies of the
// function share its lock, socket and fallback state.
Logger::EntryWriter ToJournal(std::shared_ptr<JournalWriter> journal) {
  return
      [journal = std::move(journal)](Level level, const Source& source, std::string_view record) {
        journal->Write(level, source, record);
      };
}

// The writer of the process's standard error. When that is the journal, every logger of the
// process goes through one JournalWriter, made on first need and kept for the life of the process,
// so that they share one socket and one fallback.
Logger::EntryWriter ProcessStandardError() {
  if (!journal::NamesFile(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) {
    return FdWriter(STDERR_FILENO);
  }
  static auto* const shared = new std::shared_ptr<JournalWriter>(
      std::make_shared<JournalWriter>(STDERR_FILENO, JournalWriter::Options{}));
  return ToJournal(*shared);
}

Level LevelFor(bool debug) { return debug ? Level::kDebug : Level::kInfo; }

// Loggers built by InitLogger are kept for the life of the process: a record may still be in
// flight on another thread when the main flow replaces the logger.
Logger* Keep(std::unique_ptr<Logger> logger) {
  // Allocated and never freed, so that loggers stay usable while static objects are destroyed at
  // exit.
  static auto* kept = new std::vector<std::unique_ptr<Logger>>();
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::move(logger));
  return kept->back().get();
}

std::atomic<Logger*>& Current() {
  static std::atomic<Logger*> current{
      Keep(std::make_unique<Logger>(Level::kInfo, ProcessStandardError()))};
  return current;
}

std::mutex lastErrorMu;
std::string& lastError() {
  static auto* text = new std::string();  // read by an exit hook; never destroyed
  return *text;
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
           const std::source_location& loc) {
  // The text is stored before the logger is reached and under a lock of its own, so LastError can
  // answer while another thread is stuck writing a record.
  if (level == Level::kError) {
    std::lock_guard<std::mutex> lock(lastErrorMu);
    lastError().assign(msg);
  }
  Logger& l = Default();
  // Log tests the level again; testing here spares a dropped record the copying of its attributes
  // and the parsing of its source.
  if (!l.Enabled(level)) return;
  l.Log(level, msg, std::vector<Attr>(attrs), Source::From(loc));
}

}  // namespace

Logger::Logger(Level level, int fd) : Logger(level, FdWriter(fd)) {}

Logger::Logger(Level level, Writer writer, Clock clock)
    : Logger(level,
             EntryWriter([writer = std::move(writer)](Level, const Source&,
                                                      std::string_view record) { writer(record); }),
             std::move(clock)) {}

Logger::Logger(Level level, EntryWriter writer, Clock clock)
    : level_(level), writer_(std::move(writer)), clock_(std::move(clock)) {}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs, const Source& source) {
  if (!Enabled(level)) return;
  // The clock is read under the lock too, so timestamps are taken in the order in which records
  // are written.
  std::lock_guard<std::mutex> lock(mu_);
  writer_(level, source, FormatRecord(clock_(), level, source, msg, attrs));
}

int JournalPriority(Level level) {
  switch (level) {
    case Level::kError:
      return 3;
    case Level::kWarn:
      return 4;
    case Level::kInfo:
      return 6;
    case Level::kDebug:
      return 7;
  }
  return 6;
}

JournalWriter::JournalWriter(int fallbackFd, Options options)
    : fallbackFd_(fallbackFd),
      identifier_(std::move(options.identifier)),
      socket_(std::move(options.socketPath), options.wait) {}

void JournalWriter::Write(Level level, const Source& source, std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!onFallback_) {
    std::string_view message = record;
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    // The priority is sent as text, one digit and a terminator: an error gives '0' + 3, "3". This
    // holds only while priorities stay below 10.
    const char priority[2] = {static_cast<char>('0' + JournalPriority(level)), '\0'};
    std::string line = source.line != 0 ? std::to_string(source.line) : std::string();
    std::string entry = journal::Encode(
        {{"PRIORITY", priority}, {"SYSLOG_IDENTIFIER", identifier_}, {"MESSAGE", message}});
    // The record's source, when it has one, as the journal's own code fields.
    if (!source.file.empty()) entry += journal::Encode({{"CODE_FILE", source.file}});
    if (!line.empty()) entry += journal::Encode({{"CODE_LINE", line}});
    if (!source.function.empty()) entry += journal::Encode({{"CODE_FUNC", source.function}});
    // Send's result tests true on failure. The record that failed then goes on to the write below,
    // and the flag keeps later ones off the socket.
    if (!socket_.Send(entry)) return;
    onFallback_ = true;
  }
  WriteRecord(fallbackFd_, record);
}

// Unlike ProcessStandardError, makes a new JournalWriter on each call that finds the journal, so
// two such writers share neither socket nor fallback.
Logger::EntryWriter StandardErrorWriter(int fd, const char* journalStream,
                                        JournalWriter::Options options) {
  if (!journal::NamesFile(journalStream, fd)) return FdWriter(fd);
  return ToJournal(std::make_shared<JournalWriter>(fd, std::move(options)));
}

void InitLogger(bool debug) {
  Current().store(Keep(std::make_unique<Logger>(LevelFor(debug), ProcessStandardError())));
}

Logger& Default() { return *Current().load(); }

void Logger::Close() { mu_.lock(); }

std::string LastError() {
  std::lock_guard<std::mutex> lock(lastErrorMu);
  return lastError();
}

// mine_ is declared before previous_ and so is set first, which the exchange relies on. The
// destructor puts the old pointer back before mine_ is freed. Nested objects must end in reverse
// order, or the pointer is left on a freed logger.
ScopedLogger::ScopedLogger(std::unique_ptr<Logger> logger)
    : mine_(std::move(logger)), previous_(Current().exchange(mine_.get())) {}

ScopedLogger::~ScopedLogger() { Current().store(previous_); }

void Debug(std::string_view msg, std::initializer_list<Attr> attrs, std::source_location loc) {
  Write(Level::kDebug, msg, attrs, loc);
}
void Info(std::string_view msg, std::initializer_list<Attr> attrs, std::source_location loc) {
  Write(Level::kInfo, msg, attrs, loc);
}
void Warn(std::string_view msg, std::initializer_list<Attr> attrs, std::source_location loc) {
  Write(Level::kWarn, msg, attrs, loc);
}
void Error(std::string_view msg, std::initializer_list<Attr> attrs, std::source_location loc) {
  Write(Level::kError, msg, attrs, loc);
}

}  // namespace logger
