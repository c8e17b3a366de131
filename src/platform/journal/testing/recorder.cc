/*
 * Receives journal datagrams in a test and turns each into a map of fields. The constructor binds
 * the path, so a Recorder must exist before the code under test connects. TakeQueued and ReadUntil
 * both drain the socket through ReadOne, which gives ParseEntry either the datagram's own bytes or
 * the contents of a passed file. Malformed data is recorded as a test failure, and the fields
 * parsed before it are still returned.
 */
#include "platform/journal/testing/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace journaltest {

std::string Entry::Field(const std::string& name) const {
  // A field that is present but empty gives "", which stays distinct from a missing one.
  auto it = fields.find(name);
  return it == fields.end() ? "<absent " + name + ">" : it->second;
}

std::map<std::string, std::string> ParseEntry(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      ADD_FAILURE() << "entry ends without a newline: " << data.substr(0, 80);
      break;
    }
    std::string_view line = data.substr(0, nl);
    data.remove_prefix(nl + 1);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      EXPECT_FALSE(out.contains(std::string(line.substr(0, eq)))) << line.substr(0, eq);
      out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      continue;
    }
    if (data.size() < 8) {
      ADD_FAILURE() << "binary field " << line << " without its size";
      break;
    }
    std::uint64_t n = 0;
    // Built from the last byte down, as the lowest comes first: 05 followed by seven zeros gives
    // 5.
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(data[i]);
    data.remove_prefix(8);
    // For n = 5 at least 6 bytes must be left: the value and the newline that ends it.
    if (data.size() < n + 1 || data[n] != '\n') {
      ADD_FAILURE() << "binary field " << line << " of " << n << " bytes is cut short";
      break;
    }
    out[std::string(line)] = std::string(data.substr(0, n));
    data.remove_prefix(n + 1);
  }
  return out;
}

Recorder::Recorder(std::string path) : path_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte is left alone and stays zero, so the path is terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
  }
}

Recorder::~Recorder() {
  if (fd_ >= 0) close(fd_);
  // Closing the socket leaves its file behind, and a later bind to the same path would fail on it.
  unlink(path_.c_str());
}

bool Recorder::ReadOne(int millis, Entry& out) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, millis) <= 0) return false;
  std::vector<char>& buf = buffer_;
  iovec iov{buf.data(), buf.size()};
  // Room for more descriptors than the one expected, so that a surplus shows up in the count check
  // below.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return false;
  EXPECT_EQ(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC), 0);
  // Callers pass the same Entry again after moving from it, so the flags of the previous message
  // must be cleared.
  out = Entry{};
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header; what is left after CMSG_LEN(0) is 4 bytes for each descriptor
    // where int has 4.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (fds.empty()) {
    out.fields = ParseEntry(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    return true;
  }
  // The journal takes a passed file only with an empty datagram.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(fds.size(), 1u);
  out.passedAsFile = true;
  int seals = fcntl(fds[0], F_GET_SEALS);
  int want = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  // On failure F_GET_SEALS gives -1, which has all bits set and would pass the mask test by
  // itself.
  out.sealed = seals >= 0 && (seals & want) == want;
  struct stat st {};
  fstat(fds[0], &st);
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  // A passed descriptor shares its file offset with the sender's, which its writes left at the
  // end; reading at offset 0 does not depend on that.
  EXPECT_EQ(pread(fds[0], data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  out.fields = ParseEntry(data);
  for (int fd : fds) close(fd);
  return true;
}

std::vector<Entry> Recorder::TakeQueued() {
  std::vector<Entry> out;
  Entry e;
  while (ReadOne(0, e)) out.push_back(std::move(e));
  return out;
}

// The wait starts anew for each entry: with a count of 3 and 100 ms, the call may take close to
// 300 ms.
std::vector<Entry> Recorder::ReadUntil(std::size_t count, int millis) {
  std::vector<Entry> out;
  Entry e;
  while (out.size() < count && ReadOne(millis, e)) out.push_back(std::move(e));
  return out;
}

}  // namespace journaltest
