#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/vornel/internal.h"

namespace vornel {
namespace {

// Feeds `data` through a pipe to readPipe and collects what it hands over, with the pipe names.
// Returns only when the writer has written everything and the reader has finished.
std::vector<logLine> readAll(const std::string& data, bool isStdout = true) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  LineQueue queue;
  std::thread reader([&] {
    readPipe(fds[0], queue, isStdout);
    queue.Close();
  });
  std::vector<logLine> lines;
  while (std::optional<logLine> line = queue.Take()) lines.push_back(std::move(*line));
  reader.join();
  writer.join();
  close(fds[0]);
  return lines;
}

std::vector<std::string> texts(const std::vector<logLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.line);
  return out;
}

TEST(RunnerReadPipe, SplitsLines) {
  struct Case {
    std::string data;
    std::vector<std::string> lines;
  };
  const std::string big(65535, 'x');
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"last without end", {"last without end"}},
      {"a\rb\n", {"a\rb"}},  // only a "\r" right before "\n" goes
      {"cr at end\r", {"cr at end\r"}},
      {"\r\n", {""}},
      {std::string(5000, 'g') + "\nnext\n", {std::string(5000, 'g'), "next"}},  // buffer grows
      {big + "\n" + "tail\n", {big, "tail"}},
      {big.substr(1) + "\r\n", {big.substr(1)}},
      {big, {big}},                                   // unended last line of 65,535 bytes
      {big + "y", {}},                                // unended 65,536 bytes do not fit
      {"before\n" + big + "y\nafter\n", {"before"}},  // 65,536 bytes before "\n"
      {big + "\r\n", {}},                             // 65,535 before "\r\n" do not fit either
      {"\xff ok \xc3\n", {"\uFFFD ok \uFFFD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size() > 80
                     ? c.data.substr(0, 40) + "... (" + std::to_string(c.data.size()) + " bytes)"
                     : c.data);
    EXPECT_EQ(texts(readAll(c.data)), c.lines);
  }
}

TEST(RunnerReadPipe, NamesThePipe) {
  auto out = readAll("a\n", /*isStdout=*/true);
  auto err = readAll("a\n", /*isStdout=*/false);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(out[0].pipe, "stdout");
  EXPECT_EQ(err[0].pipe, "stderr");
}

TEST(RunnerReadPipe, DrainsThePipeAfterAnOverlongLine) {
  // Four megabytes after the over-long line: the writer finishes only if the reader keeps reading.
  std::string data = "first\n" + std::string(70000, 'z') + "\n" + std::string(4 << 20, 'q') + "\n";
  EXPECT_THAT(texts(readAll(data)), ::testing::ElementsAre("first"));
}

}  // namespace
}  // namespace vornel
