#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace journal {

// The journal's socket for entries in its native protocol.
inline constexpr char kSocketPath[] = "/run/systemd/journal/socket";

// True when `value`, the text of the JOURNAL_STREAM environment variable ("DEVICE:INODE", both in
// decimal), names the file open on `fd`: whatever is written to `fd` then goes to the journal as a
// stream. False for a null, malformed or other value, or a descriptor that fstat cannot look at.
bool NamesFile(const char* value, int fd);

// One field of an entry.
struct Field {
  std::string_view name;
  std::string_view value;
};

// An entry in the native protocol: "NAME=value\n" for each field, or "NAME\n", the value's size as
// a 64-bit little-endian number, the value and "\n" for a value that holds a newline.
std::string Encode(std::initializer_list<Field> fields);

// A datagram socket to the journal, opened close-on-exec on the first Send. Not safe for concurrent
// use: its user serialises the calls. No destructor is needed at the end of the process.
class Socket {
 public:
  // `wait`: the longest one Send waits for a journal that does not read its socket.
  Socket(std::string path, std::chrono::milliseconds wait);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Hands one encoded entry to the journal: as one datagram, or, when it is larger than a datagram
  // may be, as a sealed memory file passed along with an empty datagram, as the journal takes large
  // entries. An error when the socket cannot be opened or connected, the journal's queue stays full
  // for `wait`, or the send fails otherwise; the entry may then be written elsewhere, as it was not
  // delivered.
  platform::Status Send(std::string_view entry);

 private:
  platform::Status Open();
  platform::Status SendMemoryFile(std::string_view entry,
                                  std::chrono::steady_clock::time_point deadline);

  std::string path_;
  std::chrono::milliseconds wait_;
  int fd_ = -1;
};

}  // namespace journal
