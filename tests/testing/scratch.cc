/*
 * Gives tests temporary directories and whole-file reads and writes, reporting trouble as a
 * failure of the current test where a directory or file cannot be made. ScratchDir lives as long
 * as its object, while ProcessTempDir() keeps one directory in a static that is cleaned up at
 * normal exit.
 */
#include "testing/scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testutil {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

const std::string& ProcessTempDir() {
  struct Owned {
    pid_t owner = getpid();
    std::string path;
    Owned() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
      path = tmpl;
    }
    ~Owned() {
      // A forked child that exits normally must not take its parent's directory with it.
      if (getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Owned owned;
  return owned.path;
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also catches errors that only show up then,
  // such as a full disk.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testutil
