#pragma once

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

struct Limits {
  int warningDays = 7;
  int criticalDays = 14;
};

struct Verdict {
  Level level = Level::kUnknown;
  std::string summary;
  std::vector<std::string> details;
};

// How the state (or the error of reading it) stands at `now`. `frozen` tells that the freeze file
// keeps the timer's runs from starting.
Verdict Judge(const std::expected<runstate::LastRun, platform::Error>& state,
              runstate::TimePoint now, const Limits& limits, bool frozen);

// The command: parses `args` (without the program name), writes to `out` and `err`, returns the
// exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace status
