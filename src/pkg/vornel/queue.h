#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vornel {

// One captured output line.
struct logLine {
  std::string line;  // without its line end
  std::string pipe;  // "stdout" or "stderr"
  // The reader already holds its next line, so another line follows this one at once.
  bool nextReady = false;
};

// An unbuffered queue of lines from the pipe readers to the streaming task: every hand-over is a
// meeting point, complete only when the taker has the line. Any number of threads may put; one
// thread takes. A side that has to wait sleeps on a condition variable; nothing spins.
class LineQueue {
 public:
  // Hands the line over and returns once a Take has received it. Must not be called after Close.
  void Put(logLine line);

  // The next line, waiting for one; nothing once the queue is closed and no line is waiting.
  std::optional<logLine> Take();

  // Ends the queue: a waiting Take and every later one return nothing once no line is waiting.
  void Close();

  // True when a line is waiting to be taken, so that the next Take returns at once.
  bool Waiting();

 private:
  std::mutex mu_;
  std::condition_variable free_;    // the slot has been emptied
  std::condition_variable filled_;  // the slot has a line, or the queue was closed
  std::condition_variable taken_;   // a line has been taken
  std::optional<logLine> slot_;     // guarded by mu_
  std::uint64_t put_ = 0;           // lines put so far; guarded by mu_
  std::uint64_t taken_count_ = 0;   // lines taken so far; guarded by mu_
  bool taker_waiting_ = false;      // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

}  // namespace vornel
