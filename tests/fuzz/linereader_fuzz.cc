// The log-stream line reader. The input, optionally with its first line made long, is what the
// reader reads from its descriptor; the lines the reader hands over are exactly
// the lines written (a "\r" before the "\n" dropped, an unended last line included), each as valid
// UTF-8 with every invalid byte replaced, none merged, split or lost, and nothing after a line too
// long to forward. A line marked as having a successor always has one.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_util.h"
#include "pkg/vornel/internal.h"
#include "platform/utf8.h"

namespace {

// The lines the reader must hand over for `written`, in their raw form.
std::vector<std::string> ExpectedLines(const std::string& written) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < written.size()) {
    size_t nl = written.find('\n', start);
    size_t rawLen = (nl == std::string::npos ? written.size() : nl) - start;
    if (rawLen + 1 > vornel::kMaxLineSize) break;  // the line with its "\n" does not fit
    std::string line = written.substr(start, rawLen);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool isStdout = in.ConsumeBool();
  size_t longBy = in.ConsumeIntegralInRange<size_t>(0, 80) * 1024;  // often 0
  if (in.ConsumeIntegralInRange(0, 7) != 0) longBy = 0;
  std::string written = in.ConsumeRemainingBytesAsString();
  // Every line is a hand-over between two threads; the reader's buffer handling needs long lines,
  // not many, so inputs with many lines are not worth their time.
  if (std::count(written.begin(), written.end(), '\n') > 64) return 0;
  if (longBy > 0) written.insert(0, longBy, 'a');

  // The reader takes whatever a read gives, so a file behind the descriptor serves as well as a
  // pipe and needs no writer thread.
  static fuzzutil::MemFile file;
  int fd = open(file.Set(written).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  vornel::LineQueue queue;
  std::thread reader([&] {
    vornel::readPipe(fd, queue, isStdout);
    queue.Close();
  });
  std::vector<vornel::logLine> got;
  while (auto line = queue.Take()) got.push_back(std::move(*line));
  reader.join();
  close(fd);

  std::vector<std::string> expected = ExpectedLines(written);
  FUZZ_CHECK(got.size() == expected.size(), std::to_string(got.size()) + " lines handed over, " +
                                                std::to_string(expected.size()) + " written");
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(fuzzutil::IsValidUTF8(got[i].line), got[i].line);
    FUZZ_CHECK(got[i].line == platform::ToValidUTF8(expected[i]), got[i].line);
    FUZZ_CHECK(got[i].pipe == (isStdout ? "stdout" : "stderr"), got[i].pipe);
  }
  return 0;
}
