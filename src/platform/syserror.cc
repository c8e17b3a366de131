/*
 * Words errno values and permission bits for messages, and reads whole files under a size cap.
 * ReadFile words its open and read failures through PathError, which takes the reason from
 * ErrnoText, so both have one form.
 */
#include "platform/syserror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Error PathError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + ErrnoText(errnum));
}

std::string ModeText(unsigned mode) {
  char text[8];
  // The mask drops the file-type bits: 0100755 gives "0755", and the text never exceeds four
  // digits.
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

std::expected<std::string, Error> ReadFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string text;
  // One allocation for a regular file of its size, not a series of doublings.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // `text` never holds more than maxBytes, so the subtraction cannot wrap: with a cap of 10
      // and 8 bytes held, 2 more pass and 3 fail.
      if (static_cast<std::size_t>(n) > maxBytes - text.size()) {
        ::close(fd);
        return std::unexpected(
            Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
      }
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close may overwrite errno, so the reason is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, err));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace platform
