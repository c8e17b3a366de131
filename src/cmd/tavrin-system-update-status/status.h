#pragma once

#include <chrono>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "helper/runstate/state.h"
#include "platform/error.h"

// tavrin-system-update-status: reads the last-run state and says, as a monitoring plugin does, how
// the node's updates stand. It only reads.
namespace status {

inline constexpr char kCommandName[] = "tavrin-system-update-status";

// The monitoring-plugin exit statuses.
enum class Level { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
const char* LevelName(Level level);

// An unreadable service window is a failure once it has lasted this many runs in a row, or longer
// than this.
inline constexpr int kUnreadableRuns = 3;
inline constexpr std::chrono::hours kUnreadableFor{1};

struct Limits {
  int warningDays = 7;  // without a successful update
  int criticalDays = 14;
  int warningHours = 2;  // without a run that ended (the timer starts one every 20 minutes)
  int criticalHours = 24;
  int rebootDays = 7;  // with a reboot required (a new kernel the node does not run)
};

struct Verdict {
  Level level = Level::kUnknown;
  std::string summary;
  std::vector<std::string> details;
  // The monitoring plugin's performance data ("label=value[unit];warn;crit;min[;max]", blank
  // separated); empty without a state.
  std::string performance;
};

// True when the run of `run` failed, as the unit's result tells it: an outcome that is no success
// (an unreadable window only once it lasts, so that an outage of the management service does not
// fail a fleet's units at once).
bool RunFailed(const runstate::LastRun& run, runstate::TimePoint now);

// The setting that makes the service unit fail after a failed run (--unit-result).
inline constexpr char kFailUnitSetting[] = "TAVRIN_FAIL_UNIT";

// How the state (or the error of reading it) stands at `now`: the agent left disabled, days
// without a successful update, hours without a run that ended, a launched reboot that did not
// happen, the last outcome. `frozen` tells that the freeze file keeps the timer's runs from
// starting.
Verdict Judge(const std::expected<runstate::LastRun, platform::Error>& state,
              runstate::TimePoint now, const Limits& limits, bool frozen);

// The command: parses `args` (without the program name), writes to `out` and `err`, returns the
// exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace status
