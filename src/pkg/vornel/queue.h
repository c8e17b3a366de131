#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vornel {

// One captured output line.
struct logLine {
  std::string line;  // without its line end
  std::string pipe;  // "stdout" or "stderr"
};

// An unbuffered queue of lines from the pipe readers to the streaming task: every hand-over is a
// meeting point, complete only when the taker has the line. Any number of threads may put; one
// thread takes, a line at a time. A side that has to wait sleeps on a condition variable; nothing
// spins. A reader that already holds several lines hands them over in one meeting (PutAll): the
// taker still takes them one by one, and the reader goes on only once the taker has the last of
// them, exactly as if it had handed them over one after the other, but without waking up between
// them.
//
// A taker that stops taking (a streaming task held up in its library beyond its own bounds) must
// not hold the putters for ever: once a hand-over has waited `takerStall` without any line being
// taken, the taker is given up (Abandoned). The waiting hand-overs and every later one then return
// at once, their lines dropped, and Take returns nothing.
class LineQueue {
 public:
  static constexpr std::chrono::milliseconds kNoStallLimit = std::chrono::milliseconds::max();

  explicit LineQueue(std::chrono::milliseconds takerStall = kNoStallLimit)
      : takerStall_(takerStall) {}

  // Hands the line over and returns once a Take has received it, or once the taker is given up.
  // Must not be called after Close.
  void Put(logLine line);

  // Hands the lines over in their order and returns once a Take has received the last of them,
  // or once the taker is given up; no other line comes between them. Must not be called after
  // Close.
  void PutAll(std::vector<logLine> lines);

  // The next line, waiting for one; nothing once the queue is closed and no line is waiting, and
  // nothing once the taker has been given up.
  std::optional<logLine> Take();

  // True once the taker has been given up (see above).
  bool Abandoned();

  // Ends the queue: a waiting Take and every later one return nothing once no line is waiting.
  void Close();

  // True when a line is waiting to be taken, so that the next Take returns at once.
  bool Waiting();

 private:
  std::mutex mu_;
  std::condition_variable free_;    // the slot has been emptied
  std::condition_variable filled_;  // the slot has lines, or the queue was closed
  std::condition_variable taken_;   // the slot's last line has been taken
  std::vector<logLine> slot_;       // the lines of one hand-over; guarded by mu_
  std::size_t next_ = 0;            // the next line of slot_ to take; guarded by mu_
  bool full_ = false;               // slot_ has lines left to take; guarded by mu_
  std::uint64_t put_ = 0;           // hand-overs so far; guarded by mu_
  std::uint64_t done_ = 0;          // hand-overs whose last line was taken; guarded by mu_
  bool taker_waiting_ = false;      // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  bool abandoned_ = false;          // guarded by mu_
  std::chrono::steady_clock::time_point lastTake_;  // guarded by mu_
  const std::chrono::milliseconds takerStall_;

  // Waits on `cv` until `done()`, or gives the taker up when no line has been taken for
  // takerStall_ since the later of `since` and the last Take.
  template <typename Done>
  void awaitTaker(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point since, Done done);
};

}  // namespace vornel
