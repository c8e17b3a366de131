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

// A taker that stops taking gives up every putter after the stall limit, however the putters wait
// (for the slot, or for their own lines to be taken); a slow taker that still takes does not.
TEST(RunnerLineQueue, ATakerThatStopsTakingIsGivenUpAfterTheStallLimit) {
  using namespace std::chrono_literals;
  LineQueue queue(300ms);
  const auto start = std::chrono::steady_clock::now();
  // The first hand-over of two lines: one is taken, then the taker stops.
  std::thread first([&] { queue.PutAll({{"one", "stdout"}, {"two", "stdout"}}); });
  std::optional<logLine> got = queue.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->line, "one");
  // The second waits for the slot that the first still holds.
  std::thread second([&] { queue.Put({"three", "stderr"}); });
  first.join();
  second.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_TRUE(queue.Abandoned());
  // From now on nothing waits and nothing is taken.
  const auto later = std::chrono::steady_clock::now();
  queue.Put({"four", "stdout"});
  EXPECT_LT(std::chrono::steady_clock::now() - later, 100ms);
  EXPECT_FALSE(queue.Take().has_value());
}

TEST(RunnerLineQueue, ASlowTakerThatKeepsTakingIsNotGivenUp) {
  using namespace std::chrono_literals;
  LineQueue queue(300ms);
  std::thread producer([&] {
    queue.PutAll({{"1", "stdout"}, {"2", "stdout"}, {"3", "stdout"}, {"4", "stdout"}});
    queue.Close();
  });
  // Taking all four takes longer than the limit, but no gap between takes reaches it; nor does
  // a silence while nothing is handed over.
  std::vector<std::string> got;
  while (std::optional<logLine> line = queue.Take()) {
    got.push_back(line->line);
    std::this_thread::sleep_for(150ms);
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_FALSE(queue.Abandoned());
}

TEST(RunnerLineQueue, SilenceBeforeAHandOverDoesNotCountAsAStall) {
  using namespace std::chrono_literals;
  LineQueue queue(200ms);
  std::thread producer([&] {
    queue.Put({"early", "stdout"});
    std::this_thread::sleep_for(500ms);  // the command says nothing for a while
    queue.Put({"late", "stdout"});
  });
  EXPECT_EQ(queue.Take()->line, "early");
  std::optional<logLine> late = queue.Take();
  producer.join();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->line, "late");
  EXPECT_FALSE(queue.Abandoned());
}

}  // namespace
}  // namespace vornel
