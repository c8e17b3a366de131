/*
 * Turns the saved result of the last update run into a monitoring verdict and an exit status. Main
 * checks the flags, loads the state and hands it to Judge with one clock reading, the limits and
 * whether the freeze file exists. Judge takes the first matching condition in a fixed order of
 * precedence for level and summary, then adds details and performance data whatever the level. It
 * reads neither the clock nor a file itself, so its answer follows from its arguments. With
 * --unit-result Main calls UnitResult instead, which shares RunFailed with Judge but none of the
 * age or reboot limits.
 */
#include "cmd/tavrin-system-update-status/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/build_info.h"
#include "platform/cli/flags.h"

namespace status {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// "3 days", "5 hours", "12 minutes", "40 seconds": the largest whole unit.
std::string Age(seconds age) {
  // A time ahead of the clock gives a negative age, shown as "0 seconds". The divisions below drop
  // the remainder: 90000 seconds (25 hours) is "1 day", and 7 days and an hour is still "7 days".
  auto s = age.count() < 0 ? 0 : age.count();
  auto unit = [](long long n, const char* name) {
    return std::to_string(n) + " " + name + (n == 1 ? "" : "s");
  };
  if (s >= 86400) return unit(s / 86400, "day");
  if (s >= 3600) return unit(s / 3600, "hour");
  if (s >= 60) return unit(s / 60, "minute");
  return unit(s, "second");
}

// The exact time stands beside the rounded age, so the precision Age drops is not lost to the
// reader. A `then` later than `now` reads "0 seconds ago".
std::string Ago(runstate::TimePoint then, runstate::TimePoint now) {
  return runstate::FormatTime(then) + " (" + Age(now - then) + " ago)";
}

// A stat that fails for whatever reason counts as "does not exist", a folder that may not be
// searched included. stat follows links, so a link to nothing is absent too.
bool FileExists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// A whole number of at least 1.
std::optional<int> Count(const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes neither leading blanks nor a plus sign, and reports empty text and numbers
  // too large for an int through `ec`. The check of `end` turns away a tail: "7d" parses as 7 but
  // stops at the "d". "0" and "-5" parse whole and fall to `v < 1`.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

// "name=value[unit];warn;crit;min[;max]".
std::string Perf(const std::string& name, const std::string& value, const std::string& warn,
                 const std::string& crit, const std::string& range) {
  // `range` carries the minimum and, where there is one, the maximum with its own semicolon: "0"
  // or "0;1". Empty `warn` and `crit` keep their places, as in "pending_updates=12;;;0".
  return name + "=" + value + ";" + warn + ";" + crit + ";" + range;
}

// Each line of `text` on a line of its own, indented by two blanks.
std::string Indented(std::string text) {
  text.insert(0, "\n  ");
  // The search starts behind the three characters just inserted, and steps over three more after
  // each replacement; otherwise it would find the newline it has just written and never end.
  // "a\nb" becomes "\n  a\n  b", ready to follow a label such as "cause:".
  for (size_t at = 3; (at = text.find('\n', at)) != std::string::npos; at += 3) {
    text.replace(at, 1, "\n  ");
  }
  return text;
}

std::string Fixed2(double v) {
  char buf[32];
  // A success ahead of the clock would give a negative number of days; it is written as 0.00, in
  // line with Age.
  std::snprintf(buf, sizeof buf, "%.2f", v < 0 ? 0.0 : v);
  return buf;
}

std::string Usage(const cli::FlagSet& flags) {
  return std::string("Usage:\n  ") + kCommandName +
         " [flags]\n"
         "\n"
         "Reads the last-run state of tavrin-system-update and exits 0 (OK), 1 (WARNING),\n"
         "2 (CRITICAL) or 3 (UNKNOWN).\n"
         "\n"
         "Flags:\n" +
         flags.FlagUsages();
}


}  // namespace

bool RunFailed(const runstate::LastRun& r, runstate::TimePoint now) {
  // Either limit is enough: the third run in a row counts even after 40 minutes, and two runs
  // count once 61 minutes have passed. Exactly one hour is not yet over the limit. Without a start
  // time only the number of runs decides.
  const bool unreadableLasts =
      r.windowUnreadableRuns >= kUnreadableRuns ||
      (r.windowUnreadableSince && now - *r.windowUnreadableSince > kUnreadableFor);
  // `unreadableLasts` matters for this one outcome only; other unsuccessful outcomes fail at once,
  // whatever the unreadable counters hold.
  return !runstate::IsSuccessfulOutcome(r.outcome) &&
         (r.outcome != "window-unreadable" || unreadableLasts);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kOk:
      return "OK";
    case Level::kWarning:
      return "WARNING";
    case Level::kCritical:
      return "CRITICAL";
    case Level::kUnknown:
      // kUnknown leaves the switch and shares the last return with a value outside the enum, so
      // the function returns a name in either case.
      break;
  }
  return "UNKNOWN";
}

Verdict Judge(const std::expected<runstate::LastRun, platform::Error>& state,
              runstate::TimePoint now, const Limits& limits, bool frozen) {
  Verdict v;
  // Without a state there is nothing to measure: the verdict leaves here with empty performance
  // data, and the freeze file is told in the details alone. Below this block `*state` may be read.
  if (!state) {
    v.level = Level::kUnknown;
    v.summary = "no readable last-run state: " + state.error().Text();
    if (frozen) v.details.push_back(std::string("frozen: ") + runstate::kFreezeFile + " exists");
    return v;
  }
  const runstate::LastRun& r = *state;

  // Since when the node has gone without a successful update (from its first run when never).
  const runstate::TimePoint since = r.lastSuccess ? *r.lastSuccess : r.firstRun.value_or(r.started);
  // Negative when `since` is ahead of the clock, so neither of the day limits can match then; the
  // `ahead` branch keeps such a state from passing as OK.
  const auto without = now - since;
  // Three states: unset, true and false. Only a value that is set and false matches, so a state
  // that says nothing about the agent raises no alarm.
  const bool agentLeftDisabled = r.agentReenabled == std::optional<bool>(false);
  const bool unreadableWindow = r.outcome == "window-unreadable";
  const bool failed = RunFailed(r, now);
  // A time ahead of the clock comes from a run made while the clock was wrong: the age it gives
  // is none at all, and counts for nothing.
  std::optional<runstate::TimePoint> ahead;
  // The first time found ahead is kept, in the order last success, first run, end of the run. The
  // first run is looked at only without a success, since only then does `since` rest on it.
  for (auto t : {r.lastSuccess, r.lastSuccess ? std::nullopt : r.firstRun,
                 std::optional<runstate::TimePoint>(r.ended)}) {
    if (t && *t > now && !ahead) ahead = t;
  }
  // A timer that was stopped or masked, a node frozen for too long, or runs that end before they
  // can write the state leave the last run ending further and further back.
  const auto runAge = now - r.ended;
  // A node that never reboots (--reboot=false, a reboot that keeps failing) runs its old kernel.
  const bool rebootOverdue = r.rebootRequired == std::optional<bool>(true) &&
                             r.rebootRequiredSince && *r.rebootRequiredSince <= now &&
                             now - *r.rebootRequiredSince > hours(24) * limits.rebootDays;
  // This text and the next one each serve two branches below, one for the CRITICAL limit and one
  // for the WARNING limit, so both levels say the same.
  const std::string noRun = "no run has ended since " + Ago(r.ended, now);
  const std::string noSuccess = r.lastSuccess
                                    ? "no successful update since " + Ago(*r.lastSuccess, now)
                                    : "no successful update since the first run " + Ago(since, now);

  // The first match wins, so the order is the precedence, and moving a branch can change the
  // level. CRITICAL conditions mostly stand above the WARNING ones, and a longer limit above its
  // shorter twin: 15 days without success must meet criticalDays before warningDays. A problem
  // that loses its place in the summary can still show up in the details.
  if (agentLeftDisabled) {
    v.level = Level::kCritical;
    v.summary = "the Puppet agent was left disabled by the run of " + runstate::FormatTime(r.ended);
  } else if (r.rebootNotTaken) {
    // Every reboot would come back on the same kernel: someone must mend the boot loader.
    v.level = Level::kCritical;
    v.summary = "the reboot into " + r.newestKernel.value_or("?") +
                " did not take: the node came back on " + r.runningKernel.value_or("?");
  } else if (r.outcome == "preconditions-failed") {
    // Every run stops there until someone mends the node's set-up.
    v.level = Level::kCritical;
    v.summary = "the run of " + runstate::FormatTime(r.ended) + " failed its preconditions" +
                (r.cause && !r.cause->empty() ? ": " + *r.cause : "");
  } else if (without >= hours(24) * limits.criticalDays) {
    // The day limits include their own value: exactly 14 days is CRITICAL. This stands above
    // `ahead`, so an old success still counts when only the end of the run lies ahead of the
    // clock.
    v.level = Level::kCritical;
    v.summary = noSuccess;
  } else if (ahead) {
    // Placed above the checks of the run's age, which would see a negative age for an `ended`
    // ahead and find nothing wrong.
    v.level = Level::kWarning;
    v.summary = "the last-run state holds " + runstate::FormatTime(*ahead) +
                ", ahead of the clock: how long the node has gone without an update is unknown";
  } else if (runAge > hours(limits.criticalHours)) {
    // The hour limits, unlike the day limits, must be exceeded: with a limit of 2 hours, a run
    // that ended exactly 2 hours ago passes and one that ended 3 hours ago does not.
    v.level = Level::kCritical;
    v.summary = noRun;
  } else if (runAge > hours(limits.warningHours)) {
    v.level = Level::kWarning;
    v.summary = noRun;
  } else if (r.rebootMissed && r.lastReboot) {
    // The branch asks for `lastReboot` as well because the summary reads its time.
    v.level = Level::kWarning;
    v.summary = "the reboot launched at " + runstate::FormatTime(r.lastReboot->at) +
                " did not happen: the node still runs the boot it was launched on";
  } else if (rebootOverdue) {
    // `rebootOverdue` is true only with `rebootRequiredSince` set, so reading it here is sound.
    // The limit must be exceeded: 7 full days pass, 7 days and an hour do not.
    v.level = Level::kWarning;
    v.summary = "a reboot has been required since " + Ago(*r.rebootRequiredSince, now) +
                ": running kernel " + r.runningKernel.value_or("?") + ", newest " +
                r.newestKernel.value_or("?");
  } else if (r.refreshFailure && !failed) {
    // `!failed` leaves a failed run to the next branch, whose summary names outcome and step; the
    // refresh failure is then told in the details only.
    v.level = Level::kWarning;
    // Only the first line goes into the summary, the whole text into the details. Without a
    // newline find gives npos, and substr then takes everything.
    v.summary = "the last run could not refresh the package lists: " +
                r.refreshFailure->substr(0, r.refreshFailure->find('\n'));
  } else if (failed) {
    // A short spell of unreadable windows is not `failed`, so it passes this branch and can still
    // end as OK.
    v.level = Level::kWarning;
    v.summary = "last run " + runstate::FormatTime(r.ended) + " ended " + r.outcome +
                (r.step.empty() ? "" : " (step " + r.step + ")");
  } else if (r.logStreamFailure) {
    v.level = Level::kWarning;
    v.summary = "output of the last run did not reach the log server: " +
                r.logStreamFailure->substr(0, r.logStreamFailure->find('\n'));
  } else if (r.hookFailure) {
    v.level = Level::kWarning;
    v.summary =
        "a hook of the last run failed: " + r.hookFailure->substr(0, r.hookFailure->find('\n'));
  } else if (without >= hours(24) * limits.warningDays) {
    // Last of the warnings: the level would be the same, but a summary that names a concrete fault
    // tells more than the number of days.
    v.level = Level::kWarning;
    v.summary = noSuccess;
  } else {
    v.level = Level::kOk;
    v.summary = "last run " + runstate::FormatTime(r.ended) + ": " + r.outcome;
    // A new node within its limits may be OK without ever having been updated, hence the check.
    if (r.lastSuccess) v.summary += "; last update " + Age(now - *r.lastSuccess) + " ago";
  }
  // A freeze changes the summary, not the level. A node frozen for long still turns WARNING and
  // then CRITICAL, since its last run grows older.
  if (frozen) v.summary += "; frozen";

  v.details.push_back("last run: " + r.outcome + ", " + Ago(r.ended, now) + ", step " +
                      (r.step.empty() ? "-" : r.step) + ", exit status " +
                      std::to_string(r.exitStatus) + ", version " + r.version);
  v.details.push_back("last successful update: " +
                      (r.lastSuccess ? Ago(*r.lastSuccess, now) : std::string("never")));
  if (r.cause && !r.cause->empty()) v.details.push_back("cause:" + Indented(*r.cause));
  if (r.refreshFailure)
    v.details.push_back("package lists not refreshed:" + Indented(*r.refreshFailure));
  if (r.logStreamFailure) v.details.push_back("log stream:" + Indented(*r.logStreamFailure));
  if (r.hookFailure) v.details.push_back("hook:" + Indented(*r.hookFailure));
  if (r.upgradeExitStatus) {
    v.details.push_back("upgrade exit status: " + std::to_string(*r.upgradeExitStatus));
  }
  if (r.pendingUpdates) {
    v.details.push_back("packages with an update: " + std::to_string(*r.pendingUpdates));
  }
  if (r.changedPackagesCount) {
    // The first few; the state and the fact hold more.
    constexpr size_t kShown = 5;
    std::string line =
        "packages changed by the upgrade: " + std::to_string(*r.changedPackagesCount);
    for (size_t i = 0; i < r.changedPackages.size() && i < kShown; ++i) {
      const runstate::ChangedPackage& p = r.changedPackages[i];
      // A package without an old version was installed by the upgrade, one without a new version
      // was removed: "x (new) -> 2" or "x 1 -> (removed)".
      line += (i == 0 ? ": " : ", ") + p.name + " " + p.from.value_or("(new)") + " -> " +
              p.to.value_or("(removed)");
    }
    // The count decides, not the length of the list, which may hold fewer names. With a count of 8
    // and five names shown the line ends in ", ...".
    if (static_cast<size_t>(*r.changedPackagesCount) > kShown) line += ", ...";
    v.details.push_back(line);
  }
  if (r.runningKernel && r.newestKernel) {
    v.details.push_back("kernel: running " + *r.runningKernel + ", newest " + *r.newestKernel +
                        (r.rebootRequired.value_or(false)
                             ? " (reboot required" +
                                   (r.rebootRequiredSince
                                        ? " since " + Ago(*r.rebootRequiredSince, now)
                                        : std::string()) +
                                   ")"
                             : ""));
  }
  if (r.distributionRebootRequired.value_or(false)) {
    std::string reasons;
    for (const std::string& reason : r.distributionRebootReasons) {
      reasons += (reasons.empty() ? ": " : ", ") + reason;
    }
    v.details.push_back("the distribution asks for a reboot" + reasons);
  }
  // The counters are shown only while the last outcome is still an unreadable window, so that
  // left-over numbers say nothing about a later run.
  if (unreadableWindow && r.windowUnreadableRuns > 0) {
    v.details.push_back("service window unreadable: " + std::to_string(r.windowUnreadableRuns) +
                        " run" + (r.windowUnreadableRuns == 1 ? "" : "s") + " in a row" +
                        (r.windowUnreadableSince ? ", since " + Ago(*r.windowUnreadableSince, now)
                                                 : std::string()));
  }
  if (r.rebootLaunched) v.details.push_back("the run launched a reboot");
  if (r.lastReboot) {
    v.details.push_back("last launched reboot: " + Ago(r.lastReboot->at, now) + ", from kernel " +
                        r.lastReboot->runningKernel + " to " + r.lastReboot->newestKernel +
                        (r.rebootMissed ? " (did not happen)" : ""));
  }
  if (r.agentReenabled) {
    v.details.push_back(std::string("puppet agent: ") +
                        (*r.agentReenabled ? "enabled again" : "left disabled"));
  }
  if (frozen) {
    v.details.push_back(std::string("frozen: ") + runstate::kFreezeFile +
                        " exists, the timer starts no run");
  }

  // Days with their fraction, unlike the whole days of Age: 36 hours give 129600 / 86400 = 1.50.
  // On a node never updated this counts from the first run, as `since` does.
  const double successDays = std::chrono::duration<double>(without).count() / 86400.0;
  v.performance = Perf("last_success_days", Fixed2(successDays), std::to_string(limits.warningDays),
                       std::to_string(limits.criticalDays), "0");
  // Value and limits must share one unit, so the hours become seconds: 2 and 24 give 7200 and
  // 86400. An end ahead of the clock is written as 0s.
  v.performance +=
      " " + Perf("last_run_age", std::to_string(std::max<long long>(runAge.count(), 0)) + "s",
                 std::to_string(limits.warningHours * 3600),
                 std::to_string(limits.criticalHours * 3600), "0");
  // Left out when unset, since a 0 would claim that no update is waiting.
  if (r.pendingUpdates) {
    v.performance += " " + Perf("pending_updates", std::to_string(*r.pendingUpdates), "", "", "0");
  }
  if (r.rebootRequired) {
    v.performance += " " + Perf("reboot_required", *r.rebootRequired ? "1" : "0", "", "", "0;1");
  }
  return v;
}

namespace {

// The service's result after a run: a failure only where the environment file asks for it, so
// that systemctl --failed and OnFailure= units see failed runs. A run that could not be recorded
// is no failure of its own here: the program's exit status tells those.
int UnitResult(const std::string& path, runstate::TimePoint now, std::ostream& err) {
  const char* setting = std::getenv(kFailUnitSetting);
  // Unset, false and a value that does not parse all give 0; only a clear true goes on to read the
  // state.
  if (setting == nullptr || cli::ParseBool(setting) != std::optional<bool>(true)) return 0;
  auto state = runstate::Load(path);
  // Asks RunFailed and not Judge: days without success, an overdue reboot or a failed hook do not
  // fail the unit, only the outcome of the run does.
  if (!state || !RunFailed(*state, now)) return 0;
  err << "the update run of " << runstate::FormatTime(state->ended) << " failed: "
      << state->outcome << (state->step.empty() ? "" : " (step " + state->step + ")")
      << (state->cause ? ": " + state->cause->substr(0, state->cause->find('\n')) : "") << "\n";
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  cli::FlagSet flags;
  flags.AddBool("json", 0, false, "Print the verdict and the state as JSON");
  flags.AddString("state", 0, "", "The state file (default: the program's state folder)");
  // The thresholds are taken as text so that Count can check them and the error can name the flag.
  // The defaults repeat those of Limits, which Main overrides in full; change both together.
  flags.AddString("warning-days", 'w', "7",
                  "WARNING after this many days without a successful update");
  flags.AddString("critical-days", 'c', "14",
                  "CRITICAL after this many days without a successful update");
  flags.AddString("warning-hours", 0, "2", "WARNING after this many hours without a run");
  flags.AddString("critical-hours", 0, "24", "CRITICAL after this many hours without a run");
  flags.AddString("reboot-days", 0, "7",
                  "WARNING when a reboot has been required for more than this many days");
  flags.AddBool("unit-result", 0, false,
                std::string("For the service unit: with ") + kFailUnitSetting +
                    "=true, exit 1 when the last run failed, else 0");
  flags.AddBool("version", 'v', false, "Print version and exit");
  flags.AddBool("help", 'h', false, std::string("help for ") + kCommandName);

  auto positional = flags.Parse(args);
  std::optional<int> warningDays, criticalDays, warningHours, criticalHours, rebootDays;
  std::string bad;
  // A threshold pair: each a whole number, the WARNING one not above the CRITICAL one.
  auto pair = [&](const char* warnFlag, const char* critFlag, const char* unit,
                  std::optional<int>& warn, std::optional<int>& crit) {
    // The first error stays: once `bad` is set, by Parse or by an earlier pair, later checks leave
    // it alone. The comparison also covers a flag left at its default, so "-w 15" alone is above
    // the default 14 and is refused.
    if (!bad.empty()) return;
    if (!(warn = Count(flags.GetString(warnFlag)))) {
      bad = std::string("--") + warnFlag + " must be a whole number of " + unit + ", at least 1";
    } else if (!(crit = Count(flags.GetString(critFlag)))) {
      bad = std::string("--") + critFlag + " must be a whole number of " + unit + ", at least 1";
    } else if (*warn > *crit) {
      bad = std::string("--") + warnFlag + " (" + std::to_string(*warn) + ") is above --" +
            critFlag + " (" + std::to_string(*crit) + ")";
    }
  };
  if (!positional) {
    bad = positional.error();
  } else if (!positional->empty()) {
    bad = "unexpected argument \"" + positional->front() + "\"";
  }
  pair("warning-days", "critical-days", "days", warningDays, criticalDays);
  pair("warning-hours", "critical-hours", "hours", warningHours, criticalHours);
  if (bad.empty() && !(rebootDays = Count(flags.GetString("reboot-days")))) {
    bad = "--reboot-days must be a whole number of days, at least 1";
  }
  // Comes before help and version, so a bad value is reported even beside --help. Past this point
  // all five thresholds are set, which the dereferences for Limits rely on. The exit status is 3,
  // so that a mistyped check does not pass for a healthy node.
  if (!bad.empty()) {
    err << "Error: " << bad << "\n" << Usage(flags);
    return static_cast<int>(Level::kUnknown);
  }
  if (flags.GetBool("help")) {
    out << Usage(flags);
    return 0;
  }
  if (flags.GetBool("version")) {
    out << kCommandName << " " << config::kVersion << "\n";
    return 0;
  }

  std::string path = flags.GetString("state");
  if (path.empty()) path = runstate::FilePath();
  // Read once and cut to whole seconds, so that the ages in one answer are all measured from the
  // same moment.
  auto now = std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());
  // Leaves before Judge, so neither a verdict nor JSON is printed; a failed run is told on `err`.
  if (flags.GetBool("unit-result")) return UnitResult(path, now, err);
  auto state = runstate::Load(path);
  Verdict v = Judge(state, now,
                    Limits{*warningDays, *criticalDays, *warningHours, *criticalHours, *rebootDays},
                    FileExists(runstate::kFreezeFile));

  if (flags.GetBool("json")) {
    nlohmann::ordered_json j;
    j["status"] = LevelName(v.level);
    j["exit"] = static_cast<int>(v.level);
    j["summary"] = v.summary;
    j["details"] = v.details;
    j["performance"] = v.performance;
    // Encode writes the form that Load reads, so the JSON shows the state under the key names of
    // the state file, or null when it could not be read.
    j["state"] = state ? nlohmann::ordered_json::parse(runstate::Encode(*state))
                       : nlohmann::ordered_json(nullptr);
    // Texts from hooks or package tools may hold bytes that are not UTF-8. The `replace` handler
    // puts a substitute character there, where the default one would throw and leave no output.
    out << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    // The performance data must stay on the first line, behind the bar. Without a state it is
    // empty, and the bar is left out with it.
    out << "TAVRIN-SYSTEM-UPDATE " << LevelName(v.level) << " - " << v.summary
        << (v.performance.empty() ? "" : " | " + v.performance) << "\n";
    for (const auto& line : v.details) out << line << "\n";
  }
  return static_cast<int>(v.level);
}

}  // namespace status
