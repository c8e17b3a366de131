#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace journaltest {

// One entry as the journal's socket received it.
struct Entry {
  std::map<std::string, std::string> fields;
  bool passedAsFile = false;  // came as a memory file passed with an empty datagram
  bool sealed = false;        // that file was sealed against writing, growing and shrinking

  // The field's value, or "<absent NAME>".
  std::string Field(const std::string& name) const;
};

// Parses one entry of the native protocol (NAME=value lines, or NAME, a 64-bit little-endian size,
// the value and a newline); malformed data fails the current test.
std::map<std::string, std::string> ParseEntry(std::string_view data);

// A unix datagram socket bound at a path, standing where the journal's socket would be. Nothing
// reads it until the test calls TakeQueued or ReadUntil, so its queue fills as a stalled journal's
// does.
class Recorder {
 public:
  explicit Recorder(std::string path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Every entry waiting in the socket's queue now, in order.
  std::vector<Entry> TakeQueued();
  // Reads entries as they come until `count` have arrived or `millis` have passed without one.
  std::vector<Entry> ReadUntil(std::size_t count, int millis);

 private:
  // One entry when the socket held one within `millis` (0: only what is queued).
  bool ReadOne(int millis, Entry& out);

  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);  // past the largest datagram
};

}  // namespace journaltest
