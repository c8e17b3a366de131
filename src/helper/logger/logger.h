#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "helper/logger/record.h"

namespace logger {

// Writes JSON log records. Each record is handed to the writer whole, under the logger's lock, so
// records from concurrent threads never interleave. Records below the logger's level are dropped.
class Logger {
 public:
  using Writer = std::function<void(std::string_view record)>;
  using Clock = std::function<std::string()>;

  // A logger that writes each record with one write(2) to `fd`.
  Logger(Level level, int fd);
  Logger(Level level, Writer writer, Clock clock = FormatNow);

  Level level() const { return level_; }
  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(level_); }

  void Log(Level level, std::string_view msg, std::vector<Attr> attrs, const Source& source);

 private:
  Level level_;
  Writer writer_;
  Clock clock_;
  std::mutex mu_;
};

// Builds a logger writing to standard error at level debug (when `debug`) or info, with the source
// member on, and makes it the process-wide logger. A later call replaces the earlier logger. Call
// only from the main flow, before any thread that logs has started.
void InitLogger(bool debug);

// The process-wide logger; an info-level logger on standard error until InitLogger is called.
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
