/*
 * Keeps the record of the last update run: it writes a LastRun as JSON, reads it back, and derives
 * metrics text and a fact document from it. Document builds the JSON that both Encode and Fact
 * write, and Decode reads the same keys, so the two sides have to change together. Load takes a
 * file through Decode. WriteAtomically replaces a file in one step, and RememberOutput uses it to
 * extend the list of files written elsewhere. CheckFolderPath changes nothing and tells whether
 * other users could redirect a path.
 */
#include "helper/runstate/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "platform/syserror.h"

namespace runstate {
namespace {

using Json = nlohmann::ordered_json;

// An absent value is written as null instead of being left out, so the document has the same keys
// for each run. Member reads null back as unset.
template <typename T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json TimeOrNull(const std::optional<TimePoint>& t) {
  return t ? Json(FormatTime(*t)) : Json(nullptr);
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order in the
// file. Decode looks members up by name and does not depend on it.
Json Document(const LastRun& r) {
  Json j;
  j["format"] = r.format;
  j["version"] = r.version;
  j["boot_id"] = r.bootId;
  j["started"] = FormatTime(r.started);
  j["ended"] = FormatTime(r.ended);
  j["outcome"] = r.outcome;
  j["step"] = r.step;
  j["exit_status"] = r.exitStatus;
  j["upgrade_exit_status"] = OrNull(r.upgradeExitStatus);
  j["pending_updates"] = OrNull(r.pendingUpdates);
  j["changed_packages_count"] = OrNull(r.changedPackagesCount);
  // Made an array explicitly, so that a run without changes writes [] where a default Json would
  // write null.
  Json changed = Json::array();
  for (const ChangedPackage& p : r.changedPackages) {
    // nlohmann turns a braced list of pairs into an object when each pair starts with a text,
    // which is the case here.
    changed.push_back(Json{{"name", p.name}, {"from", OrNull(p.from)}, {"to", OrNull(p.to)}});
  }
  j["changed_packages"] = changed;
  j["running_kernel"] = OrNull(r.runningKernel);
  j["newest_kernel"] = OrNull(r.newestKernel);
  j["reboot_required"] = OrNull(r.rebootRequired);
  j["reboot_required_since"] = TimeOrNull(r.rebootRequiredSince);
  j["distribution_reboot_required"] = OrNull(r.distributionRebootRequired);
  j["distribution_reboot_reasons"] = r.distributionRebootReasons;
  j["reboot_launched"] = r.rebootLaunched;
  if (r.lastReboot) {
    Json launched;
    launched["at"] = FormatTime(r.lastReboot->at);
    launched["boot_id"] = r.lastReboot->bootId;
    launched["running_kernel"] = r.lastReboot->runningKernel;
    launched["newest_kernel"] = r.lastReboot->newestKernel;
    j["last_reboot"] = launched;
  } else {
    j["last_reboot"] = nullptr;
  }
  j["reboot_missed"] = r.rebootMissed;
  j["reboot_not_taken"] = r.rebootNotTaken;
  j["agent_disabled"] = r.agentDisabled;
  j["agent_reenabled"] = OrNull(r.agentReenabled);
  j["first_run"] = TimeOrNull(r.firstRun);
  j["last_success"] = TimeOrNull(r.lastSuccess);
  j["cause"] = OrNull(r.cause);
  j["refresh_failure"] = OrNull(r.refreshFailure);
  j["log_stream_failure"] = OrNull(r.logStreamFailure);
  j["hook_failure"] = OrNull(r.hookFailure);
  j["window_unreadable_runs"] = r.windowUnreadableRuns;
  j["window_unreadable_since"] = TimeOrNull(r.windowUnreadableSince);
  return j;
}

// Reads one member into `out`; a missing or null member leaves it unset. False on a wrong type.
template <typename T>
bool Member(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // The type is tested before get, which would throw on a text or boolean mismatch.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    // A number with a fraction is refused here, because get would cut it silently: 3.5 would be
    // read as 3.
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

// A list of texts; a missing or null member leaves it empty. False on a wrong type.
bool TextsMember(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& item : *it) {
    // Texts read before a wrong item stay in out. Decode gives up the whole record on false, so
    // they are not seen.
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// An entry needs a name, while "from" and "to" may be null or missing. {"name": "zlib", "from":
// null, "to": "1.3"} is taken with from unset, but one entry without a name makes the whole list
// fail.
bool ChangedPackagesMember(const Json& j, const char* key, std::vector<ChangedPackage>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& item : *it) {
    if (!item.is_object()) return false;
    // Member fills an optional, and the name field is a plain text, so the name takes a detour
    // through this variable.
    std::optional<std::string> name;
    ChangedPackage p;
    if (!Member(item, "name", name) || !name || !Member(item, "from", p.from) ||
        !Member(item, "to", p.to)) {
      return false;
    }
    p.name = *name;
    out.push_back(std::move(p));
  }
  return true;
}

// A missing time is accepted and leaves out unset. A text that is there but does not parse gives
// false, so a damaged time is not mistaken for an absent one.
bool TimeMember(const Json& j, const char* key, std::optional<TimePoint>& out) {
  std::optional<std::string> text;
  if (!Member(j, key, text)) return false;
  if (!text) return true;
  out = ParseTime(*text);
  return out.has_value();
}

// Of the object's members only "at" is required. The three texts become empty when they are
// missing.
bool LaunchedRebootMember(const Json& j, const char* key, std::optional<LaunchedReboot>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  std::optional<TimePoint> at;
  std::optional<std::string> bootId, running, newest;
  if (!TimeMember(*it, "at", at) || !Member(*it, "boot_id", bootId) ||
      !Member(*it, "running_kernel", running) || !Member(*it, "newest_kernel", newest) || !at) {
    return false;
  }
  out = LaunchedReboot{*at, bootId.value_or(""), running.value_or(""), newest.value_or("")};
  return true;
}

// Builds one metric with its two comment lines, each ended by a newline, so results can simply be
// appended to one another. Help and labels are written as given, without escaping, so they must
// not contain line breaks.
std::string Gauge(std::string_view name, std::string_view help, std::string_view value,
                  std::string_view labels = "") {
  std::string out;
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" gauge\n");
  out.append(name).append(labels).append(" ").append(value).append("\n");
  return out;
}

// Relies on TimePoint counting whole seconds, as FormatTime does.
std::string Seconds(TimePoint t) { return std::to_string(t.time_since_epoch().count()); }

}  // namespace

// A closed service window counts as success: the run did what it should by not updating.
bool IsSuccessfulOutcome(std::string_view outcome) {
  return outcome == "updated" || outcome == "updated-rebooting" || outcome == "window-closed";
}

// Stricter than IsSuccessfulOutcome. A run that ended as "updated" from stale package lists has a
// refreshFailure, so it is successful but not healthy.
bool IsHealthy(const LastRun& run) {
  return IsSuccessfulOutcome(run.outcome) && !run.rebootMissed && !run.rebootNotTaken &&
         !run.refreshFailure;
}

bool RebootNotTaken(const std::optional<LaunchedReboot>& reboot, const std::string& bootId,
                    const std::string& running, const std::string& newest) {
  return reboot && !bootId.empty() && reboot->bootId != bootId && running != newest &&
         reboot->runningKernel == running && reboot->newestKernel == newest;
}

// Writes UTC. Years 1000 to 9999 give 20 characters, the length ParseTime demands, which fit the
// buffer with their terminator.
std::string FormatTime(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<TimePoint> ParseTime(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ.
  if (text.size() != 20) return std::nullopt;
  // A 'd' stands for a digit and the other characters for themselves. The length test above keeps
  // the index within both texts.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  // Needs no checks of its own, since the shape test has proved these places to be digits: num(5,
  // 2) on "2024-03-09T10:00:00Z" is 3.
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  // ok() refuses dates that do not exist, such as 2023-02-29. Second 60 is let through for leap
  // seconds and carries over in the sum: 2016-12-31T23:59:60Z becomes 2017-01-01T00:00:00Z.
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{s};
}

std::string Encode(const LastRun& run) {
  // With the replace handler, invalid UTF-8 in a text becomes U+FFFD. The default handler would
  // throw from dump, and the record would be lost over one bad byte.
  return Document(run).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<LastRun, platform::Error> Decode(std::string_view text) {
  // Without exceptions a syntax error comes back as a discarded value, which the next line tests.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(platform::Error("not JSON"));
  if (!j.is_object()) return std::unexpected(platform::Error("not a JSON object"));
  // The format is judged before the other members, so a document of a later format is reported as
  // that and not as one with a wrong type.
  std::optional<std::int64_t> format;
  if (!Member(j, "format", format) || !format) {
    return std::unexpected(platform::Error("no \"format\" member: not a state document"));
  }
  // Earlier formats from 1 on are read too. Members such a document lacks stay unset or get the
  // defaults below.
  if (*format < 1 || *format > kFormat) {
    return std::unexpected(platform::Error("state format " + std::to_string(*format) +
                                           " is not known to this program (it reads format " +
                                           std::to_string(kFormat) + ")"));
  }
  LastRun r;
  r.format = static_cast<int>(*format);
  // These hold members whose LastRun field is not optional. Member can then tell missing from
  // present, and the defaults are applied after all members have been read.
  std::optional<std::string> version, bootId, outcome, step;
  std::optional<TimePoint> started, ended;
  std::optional<std::int64_t> exitStatus, upgradeExit, unreadableRuns;
  std::optional<bool> rebootLaunched, agentDisabled, rebootMissed, rebootNotTaken;
  // The chain stops at the first member that fails. By then r may be partly filled, but it is not
  // returned in that case.
  const bool ok =
      Member(j, "version", version) && Member(j, "boot_id", bootId) &&
      TimeMember(j, "started", started) && TimeMember(j, "ended", ended) &&
      Member(j, "outcome", outcome) && Member(j, "step", step) &&
      Member(j, "exit_status", exitStatus) && Member(j, "upgrade_exit_status", upgradeExit) &&
      Member(j, "pending_updates", r.pendingUpdates) &&
      Member(j, "changed_packages_count", r.changedPackagesCount) &&
      ChangedPackagesMember(j, "changed_packages", r.changedPackages) &&
      Member(j, "running_kernel", r.runningKernel) && Member(j, "newest_kernel", r.newestKernel) &&
      Member(j, "reboot_required", r.rebootRequired) &&
      TimeMember(j, "reboot_required_since", r.rebootRequiredSince) &&
      Member(j, "distribution_reboot_required", r.distributionRebootRequired) &&
      TextsMember(j, "distribution_reboot_reasons", r.distributionRebootReasons) &&
      Member(j, "reboot_launched", rebootLaunched) &&
      LaunchedRebootMember(j, "last_reboot", r.lastReboot) &&
      Member(j, "reboot_missed", rebootMissed) && Member(j, "reboot_not_taken", rebootNotTaken) &&
      Member(j, "agent_disabled", agentDisabled) &&
      Member(j, "agent_reenabled", r.agentReenabled) && TimeMember(j, "first_run", r.firstRun) &&
      TimeMember(j, "last_success", r.lastSuccess) && Member(j, "cause", r.cause) &&
      Member(j, "refresh_failure", r.refreshFailure) &&
      Member(j, "log_stream_failure", r.logStreamFailure) &&
      Member(j, "hook_failure", r.hookFailure) &&
      Member(j, "window_unreadable_runs", unreadableRuns) &&
      TimeMember(j, "window_unreadable_since", r.windowUnreadableSince);
  if (!ok) return std::unexpected(platform::Error("a member of the state has the wrong type"));
  // These three have no sensible default, so a record without them is refused, while a missing
  // step or version becomes empty.
  if (!outcome || !ended || !started) {
    return std::unexpected(platform::Error("the state names no outcome, start or end"));
  }
  r.version = version.value_or("");
  r.bootId = bootId.value_or("");
  r.started = *started;
  r.ended = *ended;
  r.outcome = *outcome;
  r.step = step.value_or("");
  r.exitStatus = static_cast<int>(exitStatus.value_or(0));
  if (upgradeExit) r.upgradeExitStatus = static_cast<int>(*upgradeExit);
  r.rebootLaunched = rebootLaunched.value_or(false);
  r.rebootMissed = rebootMissed.value_or(false);
  r.rebootNotTaken = rebootNotTaken.value_or(false);
  // The clamp keeps the cast to int in range: -3 becomes 0, and 5000000000 becomes 1073741824.
  r.windowUnreadableRuns =
      static_cast<int>(std::clamp<std::int64_t>(unreadableRuns.value_or(0), 0, 1 << 30));
  r.agentDisabled = agentDisabled.value_or(false);
  return r;
}

// A value that is not known gets no sample, so that a missing number does not show up as 0.
// Failure flags are written for each run, with 0 when there was no failure.
std::string Textfile(const LastRun& r) {
  std::string out;
  out += Gauge("tavrin_system_update_last_run_timestamp_seconds",
               "End of the last update run, seconds since the epoch.", Seconds(r.ended));
  if (r.lastSuccess) {
    out += Gauge("tavrin_system_update_last_success_timestamp_seconds",
                 "End of the last run whose package upgrade succeeded, seconds since the epoch.",
                 Seconds(*r.lastSuccess));
  }
  out +=
      "# HELP tavrin_system_update_outcome How the last update run ended (1 for its outcome).\n"
      "# TYPE tavrin_system_update_outcome gauge\n";
  // One sample for each known outcome, with 1 for the one that matches. An outcome outside
  // kOutcomes leaves them all at 0. The two comment lines are written once above, which is why
  // Gauge is not used.
  for (std::string_view o : kOutcomes) {
    out.append("tavrin_system_update_outcome{outcome=\"").append(o).append("\"} ");
    out.append(o == r.outcome ? "1\n" : "0\n");
  }
  out += Gauge("tavrin_system_update_success",
               "1 when the last run updated the node, from refreshed package lists, or found its "
               "service window closed, and no reboot an earlier run launched failed to happen.",
               IsHealthy(r) ? "1" : "0");
  if (r.pendingUpdates) {
    out +=
        Gauge("tavrin_system_update_pending_updates",
              "Packages with an update, as the security exporter counted them after the upgrade.",
              std::to_string(*r.pendingUpdates));
  }
  if (r.changedPackagesCount) {
    out += Gauge("tavrin_system_update_changed_packages",
                 "Packages the last run's upgrade changed: upgraded, installed or removed.",
                 std::to_string(*r.changedPackagesCount));
  }
  if (r.rebootRequired) {
    out += Gauge("tavrin_system_update_reboot_required",
                 "1 when the newest installed kernel is not the running one.",
                 *r.rebootRequired ? "1" : "0");
  }
  // An unset optional does not equal one that holds true, so the start time appears only while a
  // reboot is known to be required.
  if (r.rebootRequired == std::optional<bool>(true) && r.rebootRequiredSince) {
    out += Gauge("tavrin_system_update_reboot_required_since_timestamp_seconds",
                 "Start of the first run that found the pending reboot required, seconds since "
                 "the epoch.",
                 Seconds(*r.rebootRequiredSince));
  }
  if (r.distributionRebootRequired) {
    out += Gauge("tavrin_system_update_distribution_reboot_required",
                 "1 when the distribution itself asks for a reboot (an updated library or "
                 "service), whatever the kernel.",
                 *r.distributionRebootRequired ? "1" : "0");
  }
  out += Gauge("tavrin_system_update_refresh_failed",
               "1 when the last run could not refresh the package lists before its upgrade.",
               r.refreshFailure ? "1" : "0");
  out += Gauge("tavrin_system_update_log_stream_failed",
               "1 when output of the last run's streamed commands did not reach the log server.",
               r.logStreamFailure ? "1" : "0");
  out += Gauge("tavrin_system_update_hook_failed",
               "1 when an operator's hook of the last run failed or was not run.",
               r.hookFailure ? "1" : "0");
  out += Gauge("tavrin_system_update_window_unreadable_runs",
               "Runs in a row that could not read the service window.",
               std::to_string(r.windowUnreadableRuns));
  out += Gauge("tavrin_system_update_reboot_missed",
               "1 when the node still runs the boot on which a run launched a reboot.",
               r.rebootMissed ? "1" : "0");
  out += Gauge("tavrin_system_update_reboot_not_taken",
               "1 when the node came back from a launched reboot on its old kernel.",
               r.rebootNotTaken ? "1" : "0");
  // Only a stored false gives 1. Testing !r.agentReenabled would also report runs in which the
  // value was not set.
  out += Gauge("tavrin_system_update_agent_left_disabled",
               "1 when the last run disabled the Puppet agent and could not enable it again.",
               r.agentReenabled == std::optional<bool>(false) ? "1" : "0");
  return out;
}

// The same document as in the state file, placed under the single key kFactName.
std::string Fact(const LastRun& run) {
  Json j;
  j[kFactName] = Document(run);
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// systemd sets STATE_DIRECTORY and separates several folders with colons. The first is used:
// "/var/lib/a:/var/lib/b" gives "/var/lib/a". Without a colon, find returns npos and substr takes
// the whole text. A relative or unset value falls back to the default.
std::string Directory() {
  const char* dirs = std::getenv("STATE_DIRECTORY");
  if (dirs != nullptr && dirs[0] == '/') {
    std::string_view all(dirs);
    return std::string(all.substr(0, all.find(':')));
  }
  return kDefaultDirectory;
}

std::string FilePath() { return Directory() + "/" + kFileName; }

std::expected<LastRun, platform::Error> Load(const std::string& path) {
  auto text = platform::ReadFile(path, kMaxFileBytes);
  if (!text) return std::unexpected(text.error());
  auto run = Decode(*text);
  // Decode's messages name no file, so the path is put in front of them.
  if (!run) return std::unexpected(platform::Error::Wrap(path, run.error()));
  return run;
}

platform::Status RememberOutput(const std::string& stateDir, const std::string& path) {
  // The list holds one path a line, so a path with a line break would read back as two entries. It
  // is left out without an error.
  if (path.find('\n') != std::string::npos) return std::nullopt;
  static constexpr std::string_view kHeader =
      "# Files that tavrin-system-update wrote outside this folder, one a line; purging the "
      "package deletes them.\n";
  const std::string list = stateDir + "/" + kOutputsFileName;
  auto listed = platform::ReadFile(list, kMaxFileBytes);
  // A list that is there but cannot be read is not replaced: it names files the purge must find.
  if (!listed && ::access(list.c_str(), F_OK) == 0) return listed.error();
  std::string text = listed ? *listed : std::string(kHeader);
  // Compares whole lines, so "/a/b" is not taken for "/a/bc". The min lets a last line without a
  // newline be compared as well.
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    if (std::string_view(text).substr(at, end - at) == path) return std::nullopt;
    at = end + 1;
  }
  // Without this, a list whose last newline is missing would get the new path glued to its last
  // entry.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += path + "\n";
  return WriteAtomically(stateDir, kOutputsFileName, text);
}

// Walks the path name by name and resolves symbolic links itself, so that each folder passed
// through is checked, including those a link leads to. Each must belong to root or the effective
// user and must not be writable by group or others, who could otherwise replace the next name on
// the way.
platform::Status CheckFolderPath(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') {
    return platform::Error("folder \"" + dir + "\" is not an absolute path");
  }
  const uid_t self = ::geteuid();
  auto trusted = [self](uid_t owner) { return owner == 0 || owner == self; };
  // The names still to follow, the next one last.
  std::vector<std::string> names;
  // Adds the parts in reverse, because the walk takes names from the back: "/a/b" is stored as b,
  // a. Parts of a link's target therefore come before the names that were still left. Empty parts
  // from doubled slashes are dropped.
  auto push = [&names](std::string_view path) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
      size_t slash = path.find('/', at);
      if (slash == std::string_view::npos) slash = path.size();
      if (slash > at) parts.emplace_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    names.insert(names.end(), parts.rbegin(), parts.rend());
  };
  auto checkDirectory = [&](const std::string& path) -> platform::Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return platform::PathError("stat", path, errno);
    if (!S_ISDIR(st.st_mode)) return platform::Error(path + " is not a directory");
    // Mode 0755 passes and 0775 does not. The sticky bit makes no difference, so a folder with
    // mode 1777 is refused too.
    if (!trusted(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return platform::Error("bad ownership or modes for directory " + path + " (owner uid " +
                             std::to_string(st.st_uid) + ", mode " +
                             platform::ModeText(st.st_mode) + ")");
    }
    return std::nullopt;
  };

  push(dir);
  std::string current = "/";
  // The root folder is not among the names, so it is checked on its own before the walk.
  if (auto err = checkDirectory(current)) return err;
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // current contains no links, so cutting its last name gives the real parent: "/a/b" becomes
      // "/a". For "/a" rfind gives 0, and the max keeps the "/".
      current = current.substr(0, std::max<size_t>(current.rfind('/'), 1));
      continue;
    }
    std::string next = (current == "/" ? "" : current) + "/" + name;
    struct stat st {};
    // lstat looks at the link itself, where stat would already have followed it.
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;  // made later, in a folder that passed
      return platform::PathError("lstat", next, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // A link's owner could point it elsewhere later, so the owner is checked, while its mode
      // bits carry no meaning.
      if (!trusted(st.st_uid)) {
        return platform::Error(next + " is a symbolic link owned by uid " +
                               std::to_string(st.st_uid));
      }
      // Counts links over the whole walk, which ends a cycle of links that point to each other.
      if (++links > 40) return platform::PathError("stat", dir, ELOOP);
      char target[4096];
      ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
      if (n < 0) return platform::PathError("readlink", next, errno);
      // readlink adds no terminator, so the length has to come from its result.
      std::string_view to(target, static_cast<size_t>(n));
      // A relative target is followed from the folder that holds the link, so current stays as it
      // is. An absolute one starts again at the root: with current "/var" and a link run to
      // "/run", the walk goes on from "/" with the name run.
      if (!to.empty() && to[0] == '/') current = "/";
      push(to);
      continue;
    }
    if (auto err = checkDirectory(next)) return err;
    current = next;
  }
  return std::nullopt;
}

// Writes the text to a temporary file in the same folder and renames it over the target, so a
// reader sees the old content or the new, not a part. If a step up to the rename fails, the target
// is untouched and the temporary file is removed.
platform::Status WriteAtomically(const std::string& dir, const std::string& name,
                                 std::string_view text) {
  if (dir.empty() || dir[0] != '/') {
    return platform::Error("folder \"" + dir + "\" is not an absolute path");
  }
  // Creates the last folder of the path only, so its parent must exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return platform::PathError("mkdir", dir, errno);
  // The steps below name files relative to this descriptor, so they stay in one folder even if the
  // path is changed meanwhile. The last fsync needs it too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return platform::PathError("open", dir, errno);

  // A name no one else can have taken: O_EXCL refuses anything already there, a link included.
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // Two 32-bit numbers as eight hex digits each, plus the terminator, make 17.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
    tmp = "." + name + "." + suffix + ".tmp";
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Another random name helps only against a name already taken, so other errors end the
    // attempts.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // errno is saved first, because close may overwrite it.
    int err = errno;
    ::close(dfd);
    return platform::PathError("create", dir + "/" + tmp, err);
  }

  // Takes the error number as an argument, so errno is read before the cleanup calls can change
  // it.
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    return platform::PathError(what, dir + "/" + tmp, err);
  };
  size_t done = 0;
  // write may take fewer bytes than it was given, so the loop goes on from where it stopped. A
  // call interrupted by a signal is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  // The umask must not take the readers' right away.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  // The content has to be on disk before the rename; otherwise a crash could leave the target name
  // on an empty or partial file.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  // Does not go through fail, which would close fd a second time: on Linux the descriptor is gone
  // even when close reports an error.
  if (::close(fd) != 0) {
    int err = errno;
    fd = -1;
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    return platform::PathError("close", dir + "/" + tmp, err);
  }
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    return platform::PathError("rename", dir + "/" + name, err);
  }
  // Makes the rename itself last through a crash. When this fails the new file is already in
  // place, although an error is returned.
  int err = ::fsync(dfd) != 0 ? errno : 0;
  ::close(dfd);
  if (err != 0) return platform::PathError("fsync", dir, err);
  return std::nullopt;
}

}  // namespace runstate
