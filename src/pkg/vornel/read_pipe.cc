#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/vornel/internal.h"
#include "platform/utf8.h"

namespace vornel {
namespace {

// Waits until `fd` has something to read (data, its end or an error): true; or, with no data
// pending, until `stopFd` (-1: none) is readable: false.
bool waitReadable(int fd, int stopFd) {
  if (stopFd < 0) return true;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read report it
    }
    if (p[0].revents != 0) return true;
    if (p[1].revents != 0) return false;
  }
}

// True when `fd` can be read without waiting.
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Reads `fd` to its end, or until `stopFd` says stop, and drops what it reads.
void discardRest(int fd, std::vector<char>& buf, int stopFd) {
  for (;;) {
    if (!waitReadable(fd, stopFd)) return;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void readPipe(int fd, LineQueue& queue, bool isStdout, int stopFd) {
  const char* pipe = isStdout ? kStdout : kStderr;
  // The complete lines of what has been read so far, handed over together.
  std::vector<logLine> lines;
  auto deliver = [&](std::string_view text) {
    lines.push_back(logLine{platform::ToValidUTF8(text), pipe});
  };
  auto handOver = [&] {
    queue.PutAll(std::move(lines));
    lines.clear();
  };
  std::vector<char> buf(kFirstBufferSize);
  std::size_t start = 0;  // unread data is buf[start, end)
  std::size_t end = 0;
  bool atEnd = false;
  bool stopping = false;                  // told to stop: only what the pipe holds now is read
  std::size_t stopBudget = kMaxLineSize;  // bytes still read once stopping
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
      deliver(std::string_view(from, textLen));
      start = next;
      nl = nextNl;
    }
    if (atEnd) {
      if (start < end) deliver(std::string_view(buf.data() + start, end - start));
      handOver();
      return;
    }
    handOver();
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxLineSize) {
        // The line and its "\n" do not fit: forward nothing more, but keep the pipe flowing.
        if (!stopping) discardRest(fd, buf, stopFd);
        return;
      }
      buf.resize(std::min(buf.size() * 2, kMaxLineSize));
    }
    if (!stopping && !waitReadable(fd, stopFd)) stopping = true;
    if (stopping && (stopBudget == 0 || !readableNow(fd))) {
      atEnd = true;
      continue;
    }
    std::size_t room = buf.size() - end;
    if (stopping) room = std::min(room, stopBudget);
    ssize_t n = read(fd, buf.data() + end, room);
    if (n > 0) {
      end += static_cast<std::size_t>(n);
      if (stopping) stopBudget -= static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      atEnd = true;  // end of the pipe, or a read error: what was read still goes out
    }
  }
}

}  // namespace vornel
