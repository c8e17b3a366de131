#include "helper/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace logger {
namespace {

Logger::Writer FdWriter(int fd) {
  return [fd](std::string_view record) {
    // One write per record; a failure to write is ignored.
    while (::write(fd, record.data(), record.size()) < 0 && errno == EINTR) {
    }
  };
}

Level LevelFor(bool debug) { return debug ? Level::kDebug : Level::kInfo; }

// Loggers built by InitLogger are kept for the life of the process: a record may still be in
// flight on another thread when the main flow replaces the logger.
Logger* Keep(std::unique_ptr<Logger> logger) {
  static auto* kept = new std::vector<std::unique_ptr<Logger>>();
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::move(logger));
  return kept->back().get();
}

std::atomic<Logger*>& Current() {
  static std::atomic<Logger*> current{
      Keep(std::make_unique<Logger>(Level::kInfo, STDERR_FILENO))};
  return current;
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
           const std::source_location& loc) {
  Logger& l = Default();
  if (!l.Enabled(level)) return;
  l.Log(level, msg, std::vector<Attr>(attrs), Source::From(loc));
}

}  // namespace

Logger::Logger(Level level, int fd) : Logger(level, FdWriter(fd)) {}

Logger::Logger(Level level, Writer writer, Clock clock)
    : level_(level), writer_(std::move(writer)), clock_(std::move(clock)) {}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs,
                 const Source& source) {
  if (!Enabled(level)) return;
  std::lock_guard<std::mutex> lock(mu_);
  writer_(FormatRecord(clock_(), level, source, msg, attrs));
}

void InitLogger(bool debug) {
  Current().store(Keep(std::make_unique<Logger>(LevelFor(debug), STDERR_FILENO)));
}

Logger& Default() { return *Current().load(); }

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
