#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/tz/zone.h"

namespace tz {

// Where zones are looked up.
struct Sources {
  std::optional<std::string> zoneinfo;  // a directory or a zip archive tried first (ZONEINFO)
  std::vector<std::string> dirs;        // the system's zone directories, in order
  std::optional<std::string> tzEnv;     // TZ, which names the local zone
  std::string localtime;                // the local zone's file when TZ is unset
};

// The sources of this host: ZONEINFO and TZ from the environment, then "/usr/share/zoneinfo/",
// "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/", "/etc/zoneinfo", and "/etc/localtime".
Sources SystemSources();

// Loads the zone named `name`: "" and "UTC" give UTC, "Local" the local zone (TZ, else the local
// zone file, else UTC); a name holding ".." or starting with "/" or "\" is invalid; any other name
// is read as a zone file from the sources in order, the first one found winning.
std::expected<Zone, platform::Error> LoadLocation(const std::string& name, const Sources& sources);
std::expected<Zone, platform::Error> LoadLocation(const std::string& name);

// The calendar date in `zone` at `now` as YYYY-MM-DD.
std::string DateIn(const Zone& zone, std::chrono::system_clock::time_point now);

}  // namespace tz
