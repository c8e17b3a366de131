#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrin-system-update-check/packages.h"
#include "cmd/tavrin-system-update-status/status.h"

// The check's findings and what they add up to: the verdict, the monitoring-plugin status and the
// two forms of the report.
namespace check {

inline constexpr char kCommandName[] = "tavrin-system-update-check";
// The `format` of the JSON document; raised only when a reader of the old one would misread it.
inline constexpr int kFormat = 1;

enum class Status { kOk, kWarn, kFail, kSkip };
const char* StatusName(Status status);  // "ok", "warn", "fail", "skip"

// The monitoring-plugin exit statuses.
// The monitoring-plugin levels and their names, as the status command has them.
using Level = status::Level;
using status::LevelName;

// One gate of the run, as found now.
struct Check {
  std::string name;
  Status status = Status::kOk;
  std::string detail;
  // The step (the last-run state's name, or "preconditions" / "freeze") at which a run started
  // now would stop because of this finding; nothing when the run goes past it.
  std::optional<std::string> stopsAt;
  // Why the run stops there, for the verdict; the detail when empty.
  std::string stopReason;
};

struct Kernel {
  std::string running;
  std::string newest;
};

struct Report {
  std::vector<Check> checks;
  std::vector<Pending> pending;
  bool pendingKnown = false;
  std::vector<std::string> held;
  // Held packages that have an update the run would leave out.
  std::vector<std::string> heldPending;
  std::optional<Kernel> kernel;
  // The kernel check would reboot the node (rebooting allowed, a newer kernel, room on disk).
  bool rebootDue = false;
  // The check itself could not be made (not root, its own failure): the plugin's UNKNOWN.
  std::optional<std::string> unknown;
};

struct Verdict {
  bool wouldUpdate = false;
  std::optional<std::string> stopsAt;
  bool wouldReboot = false;
  std::string reason;
  Level level = Level::kUnknown;
};

// The first stop in the checks' order, the level (UNKNOWN when the check could not be made, else
// CRITICAL with any failed check, WARNING with any warning, OK otherwise) and the reason, e.g.
// "next run: would update 12 packages (1 held) and reboot into 6.1.0-20-amd64" or "next run: would
// stop at the service window (closed now)".
Verdict Judge(const Report& report);

// The human report: the plugin line "TAVRIN-SYSTEM-UPDATE-CHECK <LEVEL> - <reason>", one line per
// check ("STATUS name: detail"), the pending packages, then the verdict line.
std::string Human(const Report& report, const Verdict& verdict);

// One JSON document: format, status, exit, verdict {would_update, stops_at, would_reboot,
// reason}, checks [{name, status, detail}], pending [{name, from, to}] (null when unknown), held,
// held_pending, kernel {running, newest} (null when unknown).
std::string Json(const Report& report, const Verdict& verdict);

}  // namespace check
