#include "pkg/vornel/queue.h"

#include <algorithm>
#include <utility>

namespace vornel {

void LineQueue::Put(logLine line) {
  std::vector<logLine> lines;
  lines.push_back(std::move(line));
  PutAll(std::move(lines));
}

template <typename Done>
void LineQueue::awaitTaker(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::steady_clock::time_point since, Done done) {
  if (takerStall_ == kNoStallLimit) {
    cv.wait(lock, [&] { return done() || abandoned_; });
    return;
  }
  while (!done() && !abandoned_) {
    const auto giveUpAt = std::max(since, lastTake_) + takerStall_;
    if (std::chrono::steady_clock::now() >= giveUpAt) {
      abandoned_ = true;
      // Every other waiting hand-over returns too, and so does a Take that may come back.
      free_.notify_all();
      taken_.notify_all();
      filled_.notify_all();
      return;
    }
    cv.wait_until(lock, giveUpAt);
  }
}

void LineQueue::PutAll(std::vector<logLine> lines) {
  if (lines.empty()) return;
  const auto since = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  awaitTaker(lock, free_, since, [&] { return !full_; });
  if (abandoned_) return;
  slot_ = std::move(lines);
  next_ = 0;
  full_ = true;
  const std::uint64_t mine = ++put_;
  if (taker_waiting_) filled_.notify_one();
  awaitTaker(lock, taken_, since, [&] { return done_ >= mine; });
}

std::optional<logLine> LineQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!full_ && !closed_ && !abandoned_) {
    taker_waiting_ = true;
    filled_.wait(lock, [&] { return full_ || closed_ || abandoned_; });
    taker_waiting_ = false;
  }
  if (!full_ || abandoned_) return std::nullopt;
  lastTake_ = std::chrono::steady_clock::now();
  std::optional<logLine> line = std::move(slot_[next_++]);
  if (next_ < slot_.size()) return line;
  slot_.clear();
  full_ = false;
  ++done_;
  lock.unlock();
  // The putter whose lines these were, and one that may wait for the free slot.
  taken_.notify_all();
  free_.notify_one();
  return line;
}

void LineQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  filled_.notify_all();
}

bool LineQueue::Abandoned() {
  std::lock_guard<std::mutex> lock(mu_);
  return abandoned_;
}

bool LineQueue::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

}  // namespace vornel
