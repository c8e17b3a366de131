#include "pkg/vornel/queue.h"

#include <utility>

namespace vornel {

void LineQueue::Put(logLine line) {
  std::unique_lock<std::mutex> lock(mu_);
  free_.wait(lock, [&] { return !slot_.has_value(); });
  slot_ = std::move(line);
  const std::uint64_t mine = ++put_;
  if (taker_waiting_) filled_.notify_one();
  taken_.wait(lock, [&] { return taken_count_ >= mine; });
}

std::optional<logLine> LineQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!slot_.has_value() && !closed_) {
    taker_waiting_ = true;
    filled_.wait(lock, [&] { return slot_.has_value() || closed_; });
    taker_waiting_ = false;
  }
  if (!slot_.has_value()) return std::nullopt;
  std::optional<logLine> line = std::move(slot_);
  slot_.reset();
  ++taken_count_;
  lock.unlock();
  // The putter whose line this was, and one that may wait for the free slot.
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
  return slot_.has_value();
}

}  // namespace vornel
