/*
 * Passes batches of lines from putters to a taker through a single slot guarded by one mutex. A
 * putter waits until the slot is free, fills it, then blocks until the last line of its batch is
 * taken. Closing ends the taker's wait, but a batch already in the slot is still handed out first.
 */
#include "pkg/vornel/queue.h"

#include <utility>

namespace vornel {

void LineQueue::Put(logLine line) {
  std::vector<logLine> lines;
  lines.push_back(std::move(line));
  PutAll(std::move(lines));
}

void LineQueue::PutAll(std::vector<logLine> lines) {
  if (lines.empty()) return;
  std::unique_lock<std::mutex> lock(mu_);
  free_.wait(lock, [&] { return !full_; });
  slot_ = std::move(lines);
  next_ = 0;
  full_ = true;
  // The batch's number in put order; done_ reaches it when this batch's last line has been taken.
  const std::uint64_t mine = ++put_;
  if (taker_waiting_) filled_.notify_one();
  taken_.wait(lock, [&] { return done_ >= mine; });
}

std::optional<logLine> LineQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!full_ && !closed_) {
    taker_waiting_ = true;
    filled_.wait(lock, [&] { return full_ || closed_; });
    taker_waiting_ = false;
  }
  if (!full_) return std::nullopt;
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

bool LineQueue::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

}  // namespace vornel
