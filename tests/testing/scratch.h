#pragma once

#include <string>

namespace testutil {

// A fresh directory under the system's temporary directory, removed with its contents when the
// object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A directory of this test process's own under the system's temporary directory, made on first use
// and removed when the process that made it exits: fixed names inside it do not meet those of
// another test process running at the same time (the shards of the unit tests, another build).
const std::string& ProcessTempDir();

// Writes `text` to `path`, creating missing parent directories; fails the current test on error.
void WriteTextFile(const std::string& path, const std::string& text);

// The whole file, or the empty text when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace testutil
