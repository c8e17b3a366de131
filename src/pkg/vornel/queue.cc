#include "pkg/vornel/queue.h"

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vornel {
namespace {

// How often a side checks before it sleeps, giving up its processor every kYieldEvery checks so
// that the other side can run even on a busy machine: some tens of microseconds in all.
constexpr int kSpins = 1000;
constexpr int kYieldEvery = 64;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

template <typename Ready>
bool LineQueue::spinUntil(Ready ready) {
  for (int i = 0; i < kSpins; ++i) {
    if (ready()) return true;
    if (i % kYieldEvery == kYieldEvery - 1) {
      std::this_thread::yield();
    } else {
      relax();
    }
  }
  return false;
}

void LineQueue::Put(logLine line) {
  spinUntil([&] { return !full_.load(std::memory_order_acquire); });
  std::uint64_t mine;
  {
    std::unique_lock<std::mutex> lock(mu_);
    free_.wait(lock, [&] { return !slot_.has_value(); });
    slot_ = std::move(line);
    mine = ++put_;
    full_.store(true, std::memory_order_release);
  }
  filled_.notify_one();
  if (spinUntil([&] { return takenCount_.load(std::memory_order_acquire) >= mine; })) return;
  std::unique_lock<std::mutex> lock(mu_);
  taken_.wait(lock, [&] { return takenCount_.load(std::memory_order_relaxed) >= mine; });
}

std::optional<logLine> LineQueue::Take() {
  spinUntil([&] {
    return full_.load(std::memory_order_acquire) || ended_.load(std::memory_order_acquire);
  });
  std::optional<logLine> line;
  {
    std::unique_lock<std::mutex> lock(mu_);
    filled_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return std::nullopt;
    line = std::move(slot_);
    slot_.reset();
    full_.store(false, std::memory_order_relaxed);
    takenCount_.fetch_add(1, std::memory_order_release);
  }
  taken_.notify_all();
  free_.notify_one();
  return line;
}

void LineQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ended_.store(true, std::memory_order_release);
  }
  filled_.notify_all();
}

}  // namespace vornel
