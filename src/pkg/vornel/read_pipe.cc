#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/vornel/internal.h"
#include "platform/utf8.h"

namespace vornel {
namespace {

// Reads `fd` to its end and drops what it reads.
void discardRest(int fd, std::vector<char>& buf) {
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void readPipe(int fd, LineQueue& queue, bool isStdout) {
  const char* pipe = isStdout ? kStdout : kStderr;
  auto deliver = [&](std::string_view text, bool nextReady) {
    queue.Put(logLine{platform::ToValidUTF8(text), pipe, nextReady});
  };
  std::vector<char> buf(kFirstBufferSize);
  std::size_t start = 0;  // unread data is buf[start, end)
  std::size_t end = 0;
  bool atEnd = false;
  for (;;) {
    auto lineEnd = [&](std::size_t from) {
      return static_cast<const char*>(std::memchr(buf.data() + from, '\n', end - from));
    };
    for (const char* nl = start < end ? lineEnd(start) : nullptr; nl != nullptr;) {
      const char* from = buf.data() + start;
      std::size_t len = static_cast<std::size_t>(nl - from);
      std::size_t textLen = len > 0 && from[len - 1] == '\r' ? len - 1 : len;
      std::size_t next = start + len + 1;
      const char* nextNl = next < end ? lineEnd(next) : nullptr;
      deliver(std::string_view(from, textLen), nextNl != nullptr || (atEnd && next < end));
      start = next;
      nl = nextNl;
    }
    if (atEnd) {
      if (start < end) deliver(std::string_view(buf.data() + start, end - start), false);
      return;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxLineSize) {
        // The line and its "\n" do not fit: forward nothing more, but keep the pipe flowing.
        discardRest(fd, buf);
        return;
      }
      buf.resize(std::min(buf.size() * 2, kMaxLineSize));
    }
    ssize_t n = read(fd, buf.data() + end, buf.size() - end);
    if (n > 0) {
      end += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      atEnd = true;  // end of the pipe, or a read error: what was read still goes out
    }
  }
}

}  // namespace vornel
