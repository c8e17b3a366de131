/*
 * Turns the collected findings into a verdict and prints both as text or as JSON. Judge comes
 * first, since the two printers take its result and repeat its reason without checking that it
 * belongs to the same report. The level and the stop are worked out separately: a check may stop
 * the run without being a fault, and a failed check need not stop it.
 */
#include "cmd/tavrin-system-update-check/report.h"

#include <nlohmann/json.hpp>

namespace check {
namespace {

// The verdict's names of the steps a run may stop at.
std::string StepText(const std::string& step) {
  if (step == "preconditions") return "its preconditions";
  if (step == "freeze") return "the freeze file";
  if (step == "agent-lock") return "the agent lock";
  if (step == "window") return "the service window";
  if (step == "preparation") return "the node preparation";
  if (step == "kernel-check") return "the kernel check";
  // A step without a phrase of its own appears under its plain name.
  return step;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kWarn:
      return "warn";
    case Status::kFail:
      return "fail";
    case Status::kSkip:
      return "skip";
  }
  return "skip";
}

Verdict Judge(const Report& report) {
  Verdict v;
  // Comes before the checks are looked at, so even a failed one can't turn UNKNOWN into CRITICAL.
  if (report.unknown) {
    v.reason = "cannot check: " + *report.unknown;
    v.level = Level::kUnknown;
    return v;
  }
  v.level = Level::kOk;
  const Check* stop = nullptr;
  for (const Check& c : report.checks) {
    if (c.status == Status::kFail) v.level = Level::kCritical;
    // A warning raises the level only from OK; without that condition, one listed after a failure
    // would lower CRITICAL again.
    if (c.status == Status::kWarn && v.level == Level::kOk) v.level = Level::kWarning;
    // Only the first stop is kept, since a run that ends there never reaches the later ones. The
    // order of the checks therefore matters.
    if (stop == nullptr && c.stopsAt) stop = &c;
  }
  if (stop != nullptr) {
    v.stopsAt = stop->stopsAt;
    v.reason = "next run: would stop at " + StepText(*stop->stopsAt) + " (" +
               (stop->stopReason.empty() ? stop->detail : stop->stopReason) + ")";
    // Returning here leaves wouldUpdate and wouldReboot false, even when a reboot is due.
    return v;
  }
  v.wouldUpdate = true;
  v.wouldReboot = report.rebootDue;
  if (report.pendingKnown) {
    v.reason = "next run: would update " + Plural(report.pending.size(), "package", "packages");
  } else {
    v.reason = "next run: would update (pending packages unknown)";
  }
  if (!report.heldPending.empty()) {
    v.reason += " (" + std::to_string(report.heldPending.size()) + " held)";
  }
  if (v.wouldReboot && report.kernel) {
    v.reason += " and reboot into " + report.kernel->newest;
  } else {
    v.reason += ", no reboot";
  }
  return v;
}

std::string Human(const Report& report, const Verdict& verdict) {
  std::string out = "TAVRIN-SYSTEM-UPDATE-CHECK " + std::string(LevelName(verdict.level)) + " - " +
                    verdict.reason + "\n";
  for (const Check& c : report.checks) {
    std::string status = StatusName(c.status);
    for (char& ch : status) ch = static_cast<char>(ch - 'a' + 'A');
    // Pads to five columns, so "OK" gets three blanks and "WARN" one. The subtraction is unsigned:
    // a status name longer than five letters would wrap it to a huge count.
    out += status + std::string(5 - status.size(), ' ') + c.name + ": " + c.detail + "\n";
  }
  for (const Pending& p : report.pending) {
    out += "  " + p.name + " " + (p.from.empty() ? "(new)" : p.from) + " -> " + p.to + "\n";
  }
  out += verdict.reason + "\n";
  return out;
}

std::string Json(const Report& report, const Verdict& verdict) {
  using json = nlohmann::ordered_json;
  json j;
  j["format"] = kFormat;
  j["status"] = LevelName(verdict.level);
  j["exit"] = static_cast<int>(verdict.level);
  j["verdict"] = {{"would_update", verdict.wouldUpdate},
                  {"stops_at", verdict.stopsAt ? json(*verdict.stopsAt) : json(nullptr)},
                  {"would_reboot", verdict.wouldReboot},
                  {"reason", verdict.reason}};
  // Set before the loop so that a report without checks gives [] and not null.
  j["checks"] = json::array();
  for (const Check& c : report.checks) {
    j["checks"].push_back(
        {{"name", c.name}, {"status", StatusName(c.status)}, {"detail", c.detail}});
  }
  // An empty list means that nothing is pending, null that it isn't known; readers need the two
  // kept apart.
  if (report.pendingKnown) {
    j["pending"] = json::array();
    for (const Pending& p : report.pending) {
      j["pending"].push_back({{"name", p.name}, {"from", p.from}, {"to", p.to}});
    }
  } else {
    j["pending"] = nullptr;
  }
  j["held"] = report.held;
  j["held_pending"] = report.heldPending;
  j["kernel"] = report.kernel
                    ? json{{"running", report.kernel->running}, {"newest", report.kernel->newest}}
                    : json(nullptr);
  // Details may hold bytes that aren't UTF-8. By default dump throws on those; the replace handler
  // writes U+FFFD instead, so a document still comes out.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace check
