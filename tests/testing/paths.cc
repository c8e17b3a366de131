/*
 * Works out each path on first use and keeps it in a function-local static, so later changes to
 * the environment have no effect. Both other lookups fall back on BuildDir(), and a path that
 * cannot be determined aborts the test binary.
 */
#include "testing/paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace testutil {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test paths: %s\n", what.c_str());
  std::abort();
}

std::string fromEnvironment(const char* name) {
  // An unset variable and an empty one look the same to the callers, and both select the fallback.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

const std::string& BuildDir() {
  static const std::string dir = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long path short without an error, so a completely filled buffer counts as a
    // failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) fail("cannot read /proc/self/exe");
    std::string exe(buf, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
  }();
  return dir;
}

const std::string& ProgramPath() {
  static const std::string path = [] {
    std::string p = fromEnvironment("TAVRIN_PROGRAM");
    return p.empty() ? BuildDir() + "/tavrin-system-update" : p;
  }();
  return path;
}

const std::string& SourceDir() {
  static const std::string dir = [] {
    std::string d = fromEnvironment("TAVRIN_SOURCE_DIR");
    if (!d.empty()) return d;
    std::string cache = BuildDir() + "/CMakeCache.txt";
    std::ifstream in(cache);
    if (!in) fail("cannot read " + cache + "; set TAVRIN_SOURCE_DIR");
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(in, line);) {
      // For example, "CMAKE_HOME_DIRECTORY:INTERNAL=/src" yields "/src".
      if (line.starts_with(kKey)) return line.substr(kKey.size());
    }
    fail(cache + " names no source folder; set TAVRIN_SOURCE_DIR");
  }();
  return dir;
}

}  // namespace testutil
