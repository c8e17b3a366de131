/*
 * Encodes log entries in journald's native protocol and delivers each one over a connected unix
 * datagram socket. Send fixes one deadline, opens the socket if there is none and tries a plain
 * datagram through SendBefore; if that fails with EMSGSIZE or ENOBUFS, SendMemoryFile passes a
 * sealed file under the same deadline. A failed send closes the socket, so between calls fd_ is
 * either -1 or a connected socket. NamesFile stands apart from this path and only compares a
 * device and inode pair with an open descriptor.
 */
#include "platform/journal/journal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/syserror.h"

namespace journal {
namespace {

using Clock = std::chrono::steady_clock;

// A decimal number made of digits only (no sign, no blanks), as systemd writes it.
bool ParseDecimal(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Overflow shows up in ec: 184467440737095516160 is digits only but does not fit 64 bits, so it
  // is refused rather than wrapped.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

platform::Error SystemError(const std::string& what, int errnum) {
  return platform::Error(what + ": " + platform::ErrnoText(errnum));
}

// Sends one message on the non-blocking socket `fd`, waiting while the receiver's queue is full,
// until `deadline`.
platform::Status SendBefore(int fd, const msghdr& msg, std::size_t size, Clock::time_point deadline,
                            int& errnum) {
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) == size) return std::nullopt;
      // Zero tells Send that this is not a size problem, so it does not go on to the memory file.
      errnum = 0;
      return platform::Error("send to the journal: " + std::to_string(n) + " of " +
                             std::to_string(size) + " bytes sent");
    }
    errnum = errno;
    if (errnum == EINTR) continue;
    if (errnum != EAGAIN && errnum != EWOULDBLOCK)
      return SystemError("send to the journal", errnum);
    // Rounded up, so that 0.3 ms left still polls for 1 ms instead of counting as no time at all.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return platform::Error("send to the journal: its queue stayed full");
    }
    // A connected datagram socket polls writable once the receiver's queue has room again.
    pollfd p{fd, POLLOUT, 0};
    // Room in the queue, a timeout and an interruption all lead back to sendmsg, so one more
    // attempt is made after the wait before the deadline ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      errnum = errno;
      return SystemError("wait for the journal", errnum);
    }
  }
}

}  // namespace

bool NamesFile(const char* value, int fd) {
  if (value == nullptr) return false;
  std::string_view text(value);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t dev = 0, ino = 0;
  // The split is at the first colon, so in "8:12:0" the second part is "12:0", which ParseDecimal
  // refuses.
  if (!ParseDecimal(text.substr(0, colon), dev) || !ParseDecimal(text.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

std::string Encode(std::initializer_list<Field> fields) {
  std::string out;
  std::size_t size = 0;
  // 10 is the larger framing: a newline, 8 size bytes and the closing newline. The '=' form needs
  // only 2, so the sum is an upper bound and the appends below do not reallocate.
  for (const Field& f : fields) size += f.name.size() + f.value.size() + 10;
  out.reserve(size);
  for (const Field& f : fields) {
    out += f.name;
    if (f.value.find('\n') == std::string_view::npos) {
      out += '=';
      out += f.value;
    } else {
      out += '\n';
      std::uint64_t n = f.value.size();
      // Lowest byte first whatever the host's byte order: a size of 300 (0x12C) gives 2C 01 and
      // six zero bytes.
      for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
      out += f.value;
    }
    out += '\n';
  }
  return out;
}

Socket::Socket(std::string path, std::chrono::milliseconds wait)
    : path_(std::move(path)), wait_(wait) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Status Socket::Open() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that passes is shorter than sun_path, so the zeroed array still ends it with a NUL.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    return platform::Error("journal socket path too long: " + path_);
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError("socket", errno);
  // Connected, so that a poll for writing waits for room in the journal's queue.
  int rc;
  while ((rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    return platform::PathError("connect", path_, err);
  }
  // Stored only once connected, so a failed Open leaves fd_ at -1 and the next Send tries again.
  fd_ = fd;
  return std::nullopt;
}

platform::Status Socket::Send(std::string_view entry) {
  // Taken before Open and handed to both ways of sending, so the fallback does not start a second
  // full wait.
  auto deadline = Clock::now() + wait_;
  if (fd_ < 0) {
    if (auto err = Open()) return err;
  }
  // iov_base is not const, but sendmsg only reads through it.
  iovec iov{const_cast<char*>(entry.data()), entry.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  int errnum = 0;
  platform::Status err = SendBefore(fd_, msg, entry.size(), deadline, errnum);
  if (err && (errnum == EMSGSIZE || errnum == ENOBUFS)) err = SendMemoryFile(entry, deadline);
  if (err) {
    // The next Send starts on a fresh socket.
    ::close(fd_);
    fd_ = -1;
  }
  return err;
}

platform::Status Socket::SendMemoryFile(std::string_view entry, Clock::time_point deadline) {
  int mfd = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return SystemError("memfd_create", errno);
  // write may take only part of the data, so the loop goes on from `done` until the whole entry is
  // in the file.
  for (std::size_t done = 0; done < entry.size();) {
    ssize_t n = ::write(mfd, entry.data() + done, entry.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(mfd);
      return SystemError("write the journal entry file", err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The journal maps a sealed file as it is instead of copying it.
  if (::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int err = errno;
    ::close(mfd);
    return SystemError("seal the journal entry file", err);
  }
  // The CMSG macros treat this buffer as cmsghdr structures, so a plain char array needs their
  // alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &mfd, sizeof(int));
  int errnum = 0;
  // No iovec is set, so a successful send returns 0, which matches the size given. The queued
  // message holds its own reference to the file, so closing mfd afterwards does not take it from
  // the receiver.
  platform::Status err = SendBefore(fd_, msg, 0, deadline, errnum);
  ::close(mfd);
  return err;
}

}  // namespace journal
