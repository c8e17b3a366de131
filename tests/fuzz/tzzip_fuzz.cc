// The zip archive of zones that ZONEINFO may name. The input is a zone name (up to the first NUL)
// and the archive's bytes. Whatever the archive, looking a zone up gives the zone, "not there" or
// an error; an entry that is found is stored in the archive as it is; and loading the zone through
// the archive agrees with reading the entry and its TZif data directly.
#include <string>

#include "fuzz_util.h"
#include "platform/tz/load.h"
#include "platform/tz/zip.h"
#include "platform/tz/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzzutil::Text(data, size);
  size_t nul = input.find('\0');
  if (nul == std::string_view::npos || nul > 64) return 0;
  std::string name(input.substr(0, nul));
  std::string_view archive = input.substr(nul + 1);

  static fuzzutil::MemFile file;
  std::string path = file.Set(archive);
  auto entry = tz::ReadStoredZipEntry(path, name);
  if (entry) {
    if (entry->found) {
      FUZZ_CHECK(archive.find(entry->data) != std::string_view::npos, name);
    } else {
      FUZZ_CHECK(entry->data.empty(), name);
    }
  } else {
    FUZZ_CHECK(!entry.error().Text().empty(), name);
  }

  // Names the loader treats itself (UTC, the local zone, invalid paths) do not reach the archive.
  if (name.empty() || name == "UTC" || name == "Local" || name.find("..") != std::string::npos ||
      name.front() == '/' || name.front() == '\\') {
    return 0;
  }
  tz::Sources sources;
  sources.zoneinfo = path;
  auto zone = tz::LoadLocation(name, sources);
  bool direct = entry && entry->found && tz::Zone::FromTZif(name, entry->data).has_value();
  FUZZ_CHECK(zone.has_value() == direct, name);
  return 0;
}
