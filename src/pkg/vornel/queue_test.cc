/*
 * Checks the queue's hand-over with real threads: a put blocks until its last line is taken, a
 * batch stays whole, closing ends a take, and each producer's order survives contention. One
 * thread takes at a time while others put or close. The sleeps only give a thread time to go
 * wrong: slow scheduling can hide a failure but not cause one.
 */
#include "pkg/vornel/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vornel {
namespace {

TEST(RunnerLineQueue, PutReturnsOnlyOnceTheLineIsTaken) {
  LineQueue queue;
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    queue.Put({"one", "stdout"});
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "the hand-over completed before anyone took the line";
  std::optional<logLine> line = queue.Take();
  // The flag is set some time after Take returns, so only the join makes the next check certain.
  producer.join();
  EXPECT_TRUE(returned);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->line, "one");
  EXPECT_EQ(line->pipe, "stdout");
  EXPECT_FALSE(queue.Waiting());
}

TEST(RunnerLineQueue, LinesHandedOverTogetherAreTakenOneByOneAndInOrder) {
  LineQueue queue;
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    queue.PutAll({{"one", "stdout"}, {"two", "stdout"}, {"three", "stdout"}});
    returned = true;
  });
  std::thread other;
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    std::optional<logLine> line = queue.Take();
    ASSERT_TRUE(line.has_value());
    got.push_back(line->line);
    if (i == 0) {
      // Another putter waits for the whole hand-over; its line never comes in between.
      other = std::thread([&] { queue.Put({"other", "stderr"}); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After the third Take the producer may have returned and "other" may already fill the slot,
    // so neither check would hold reliably.
    if (i < 2) {
      EXPECT_TRUE(queue.Waiting());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(returned) << "the hand-over completed before its last line was taken";
    }
  }
  producer.join();
  EXPECT_TRUE(returned);
  std::optional<logLine> last = queue.Take();
  other.join();
  ASSERT_TRUE(last.has_value());
  got.push_back(last->line);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "other"}));
  EXPECT_FALSE(queue.Waiting());
}

TEST(RunnerLineQueue, CloseEndsAWaitingTake) {
  LineQueue queue;
  // Holds a value at first, so that an empty result can only come from Take.
  std::optional<logLine> got = logLine{"sentinel", ""};
  std::thread taker([&] { got = queue.Take(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.Close();
  taker.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(queue.Take().has_value());
}

TEST(RunnerLineQueue, KeepsEachProducersOrder) {
  constexpr int kLines = 20000;
  LineQueue queue;
  auto produce = [&](const char* pipe) {
    for (int i = 0; i < kLines; ++i) queue.Put({std::to_string(i), pipe});
  };
  std::thread out(produce, "stdout");
  std::thread err(produce, "stderr");
  // Close must follow the last Put, and the producers finish only while this test keeps taking, so
  // another thread joins them.
  std::thread closer([&] {
    out.join();
    err.join();
    queue.Close();
  });
  int next[2] = {0, 0};
  int disorder = 0;
  while (std::optional<logLine> line = queue.Take()) {
    int& n = next[line->pipe == "stdout" ? 0 : 1];
    if (line->line != std::to_string(n)) ++disorder;
    ++n;
  }
  closer.join();
  EXPECT_EQ(disorder, 0);
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
}  // namespace vornel
