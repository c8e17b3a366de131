/*
 * Finds a zone by name in an ordered list of directories and zip archives, and turns an instant
 * into a calendar date in that zone. Each read has three outcomes: data, an empty optional for
 * "not here", or an error; the search moves on after the last two but remembers the first error.
 * The local zone takes a separate path that falls back to UTC instead of failing.
 */
#include "platform/tz/load.h"

#include "platform/syserror.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/tls/pem.h"
#include "platform/tz/zip.h"

namespace tz {
namespace {

// The contents of a zone file, nothing when it does not exist, or the read error.
std::expected<std::optional<std::string>, platform::Error> readZoneFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  // Only ENOENT counts as "not here". When the path exists but cannot be read, for example because
  // it is a directory, the read error is kept.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  return std::unexpected(data.error());
}

// The zone file `name` from one source: a zip archive when `source` is a regular file, else a
// directory.
std::expected<std::optional<std::string>, platform::Error> readFromSource(
    const std::string& name, const std::string& source) {
  struct stat st;
  if (stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto entry = ReadStoredZipEntry(source, name);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->found) return std::optional<std::string>();
    return std::optional<std::string>(std::move(entry->data));
  }
  return readZoneFile(source + "/" + name);
}

// A bad file in one source does not stop the search, since a later source may still hold a usable
// one. If none does, the first error is returned, and "unknown time zone" is left for the case
// where no source reported an error.
std::expected<Zone, platform::Error> loadFrom(const std::string& name,
                                              const std::vector<std::string>& sources) {
  std::optional<platform::Error> firstErr;
  for (const std::string& source : sources) {
    auto data = readFromSource(name, source);
    if (data && !*data) continue;
    if (data) {
      auto zone = Zone::FromTZif(name, **data);
      if (zone) return zone;
      if (!firstErr) firstErr = zone.error();
    } else if (!firstErr) {
      firstErr = data.error();
    }
  }
  if (firstErr) return std::unexpected(*firstErr);
  return std::unexpected(platform::Error("unknown time zone " + name));
}

// A set TZ rules out the localtime file, even when TZ is empty or names an unknown zone; both give
// UTC. A zone name in TZ is looked up in `dirs` only, not in `zoneinfo`.
Zone loadLocal(const Sources& sources) {
  if (!sources.tzEnv) {
    auto data = readZoneFile(sources.localtime);
    if (data && *data) {
      if (auto zone = Zone::FromTZif("Local", **data)) return *zone;
    }
    return Zone::UTC();
  }
  std::string tz = *sources.tzEnv;
  if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
  if (!tz.empty() && tz[0] == '/') {
    auto data = readZoneFile(tz);
    if (data && *data) {
      if (auto zone = Zone::FromTZif("Local", **data)) return *zone;
    }
  } else if (!tz.empty() && tz != "UTC" && tz.find("..") == std::string::npos) {
    if (auto zone = loadFrom(tz, sources.dirs)) return *zone;
  }
  return Zone::UTC();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Sources SystemSources() {
  Sources s;
  s.zoneinfo = env("ZONEINFO");
  // An empty ZONEINFO counts as unset. An empty TZ is kept, because loadLocal tells it apart from
  // an unset one.
  if (s.zoneinfo && s.zoneinfo->empty()) s.zoneinfo.reset();
  s.dirs = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/",
            "/etc/zoneinfo"};
  s.tzEnv = env("TZ");
  s.localtime = "/etc/localtime";
  return s;
}

std::expected<Zone, platform::Error> LoadLocation(const std::string& name, const Sources& sources) {
  if (name.empty() || name == "UTC") return Zone::UTC();
  if (name == "Local") return loadLocal(sources);
  // The name is joined to a source directory, and ".." could lead out of it.
  if (name.find("..") != std::string::npos || name[0] == '/' || name[0] == '\\') {
    return std::unexpected(platform::Error("invalid location name"));
  }
  std::vector<std::string> all;
  if (sources.zoneinfo) all.push_back(*sources.zoneinfo);
  all.insert(all.end(), sources.dirs.begin(), sources.dirs.end());
  return loadFrom(name, all);
}

std::expected<Zone, platform::Error> LoadLocation(const std::string& name) {
  return LoadLocation(name, SystemSources());
}

std::string DateIn(const Zone& zone, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The offset is added before rounding down to a day: 10:30 UTC on March 10 at +14 hours is 00:30
  // on March 11. floor also rounds down for instants before 1970, where truncation would give the
  // following day.
  std::int64_t t = floor<seconds>(now).time_since_epoch().count();
  sys_days day = floor<days>(sys_seconds{seconds{t + zone.OffsetAt(t)}});
  year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace tz
