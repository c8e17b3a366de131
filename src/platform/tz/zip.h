#pragma once

#include <expected>
#include <string>

#include "platform/error.h"

namespace tz {

// The outcome of looking a file up in a zip archive.
struct ZipLookup {
  bool found = false;  // false: the archive, or the entry in it, does not exist
  std::string data;    // the entry's contents when found
};

// Reads the stored (uncompressed) entry `name` from the zip archive at `zipPath`. A missing
// archive or entry is no error; a compressed entry, a damaged archive or a read failure is.
std::expected<ZipLookup, platform::Error> ReadStoredZipEntry(const std::string& zipPath,
                                                              const std::string& name);

}  // namespace tz
