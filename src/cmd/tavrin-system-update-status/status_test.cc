/*
 * Checks the verdicts and the command line of the status program. The first test gives Judge a
 * table of states, mostly a sound run from LastRunOf with one thing changed, and measures them
 * against the fixed time kNow. The second runs Main in-process on a state file in a temporary
 * folder, with string streams for its output. Main reads the real clock, so that test sets the
 * times of its state anew instead of using those based on kNow.
 */
#include "cmd/tavrin-system-update-status/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace status {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::sys_days;

// Fixed, so that the expected summaries can hold literal times: a run that ended an hour before is
// always printed as 11:00.
const runstate::TimePoint kNow = sys_days{2026y / 12 / 16} + 12h;

// `firstRunAgo` decides the level only when `successAgo` is empty, since Judge prefers the last
// success. Its default of 100 days is far past the 14-day limit, so a case without a success must
// set a first run or a success of its own to stay clear of CRITICAL.
runstate::LastRun LastRunOf(std::string outcome, std::optional<days> successAgo,
                            days firstRunAgo = days(100)) {
  runstate::LastRun r;
  r.version = "1.4.13";
  r.started = kNow - 2h;
  // One hour is below the 2-hour limit, so the run's age raises nothing unless a case moves it.
  r.ended = kNow - 1h;
  r.outcome = std::move(outcome);
  r.step = "upgrade";
  r.firstRun = kNow - firstRunAgo;
  if (successAgo) r.lastSuccess = kNow - *successAgo;
  return r;
}

TEST(StatusJudgeTest, LevelsFollowTheOutcomeTheDaysWithoutSuccessAndTheAgent) {
  // Updated today and sound otherwise, so the level can come only from the agent flag. The twin
  // with the flag set to true shows that a value being present is not enough.
  auto agentLeft = LastRunOf("updated", days(0));
  agentLeft.agentReenabled = false;
  auto agentBack = LastRunOf("updated", days(0));
  agentBack.agentReenabled = true;
  // A closed-window run on the boot a reboot was launched on: the reboot did not happen.
  auto rebootMissed = LastRunOf("window-closed", days(0));
  // Three hours before noon gives the 09:00 that the summary must name.
  rebootMissed.lastReboot =
      runstate::LaunchedReboot{kNow - 3h, "b1", "6.1.0-13-amd64", "6.1.0-20-amd64"};
  rebootMissed.rebootMissed = true;
  auto rebootTaken = rebootMissed;
  // Keeps the launched reboot and clears only the flag: having launched a reboot is no warning in
  // itself.
  rebootTaken.rebootMissed = false;
  // The management service is down: one unreadable window is no failure yet, a lasting one is.
  auto unreadable = [](int runs, std::chrono::minutes since) {
    auto r = LastRunOf("window-unreadable", days(1));
    // The cases part the two limits: three runs in 40 minutes trip the count alone, two runs over
    // 61 minutes the time alone, and two runs in 40 minutes neither.
    r.windowUnreadableRuns = runs;
    r.windowUnreadableSince = kNow - since;
    return r;
  };
  // Times from a run made while the clock was ahead.
  auto successAhead = LastRunOf("window-closed", std::nullopt);
  // Makes the time without success negative, so no day limit matches, and the state would look
  // healthy without the check against the clock.
  successAhead.lastSuccess = kNow + days(365);
  auto firstRunAhead = LastRunOf("window-closed", std::nullopt);
  // Noticed only because this state has no last success; with one, Judge does not look at the
  // first run.
  firstRunAhead.firstRun = kNow + days(2);
  auto endedAhead = LastRunOf("updated", days(0));
  // The last success is kNow itself, which is not ahead, so the time reported must be the end of
  // the run, 17:00.
  endedAhead.started = endedAhead.ended = kNow + 5h;
  // The timer stopped: the last run, a good one, ended long ago.
  auto endedAgo = [](std::chrono::hours ago) {
    auto r = LastRunOf("updated", days(0));
    r.started = r.ended = kNow - ago;
    // Success moves along with the end of the run. Even 72 hours are only 3 days, below the 7-day
    // limit, so the hour limits alone decide: 2 hours pass, 3 warn, 72 are CRITICAL.
    r.lastSuccess = r.ended;
    return r;
  };
  // A new kernel the node has not booted into, found by the runs since some days.
  auto rebootPending = [](std::chrono::hours since, bool required = true) {
    auto r = LastRunOf("window-closed", days(0));
    r.runningKernel = "6.1.0-13-amd64";
    r.newestKernel = required ? "6.1.0-20-amd64" : "6.1.0-13-amd64";
    r.rebootRequired = required;
    // Set even when no reboot is required, so the 30-day case with `required` false proves that
    // the flag counts and not the time. A negative `since` puts the time ahead of kNow, which must
    // not count as overdue.
    r.rebootRequiredSince = kNow - since;
    return r;
  };
  // Required for one hour only, so the overdue rule stays silent and CRITICAL comes from
  // `rebootNotTaken`.
  auto notTaken = rebootPending(1h);
  notTaken.rebootNotTaken = true;
  auto hookFailed = LastRunOf("updated", days(0));
  hookFailed.hookFailure = "post-update: /etc/h/x: exit status 1";
  // `summaryStart` is compared as a prefix. A bare "last run" checks little of the text there, and
  // the level carries the case.
  struct Case {
    const char* name;
    runstate::LastRun run;
    Level want;
    std::string summaryStart;
  } cases[] = {
      {"updated today", LastRunOf("updated", days(0)), Level::kOk,
       "last run 2026-12-16T11:00:00Z: updated"},
      {"closed window, updated 6 days ago", LastRunOf("window-closed", days(6)), Level::kOk,
       "last run"},
      {"closed window, updated 7 days ago", LastRunOf("window-closed", days(7)), Level::kWarning,
       "no successful update since 2026-12-09T12:00:00Z (7 days ago)"},
      {"failed upgrade", LastRunOf("upgrade-failed", days(1)), Level::kWarning,
       "last run 2026-12-16T11:00:00Z ended upgrade-failed (step upgrade)"},
      {"failed upgrade, 14 days without success", LastRunOf("upgrade-failed", days(14)),
       Level::kCritical, "no successful update since"},
      {"never updated, new node", LastRunOf("window-closed", std::nullopt, days(3)), Level::kOk,
       "last run"},
      {"never updated, old node", LastRunOf("window-closed", std::nullopt, days(20)),
       Level::kCritical,
       "no successful update since the first run 2026-11-26T12:00:00Z (20 days ago)"},
      {"agent left disabled", agentLeft, Level::kCritical,
       "the Puppet agent was left disabled by the run of 2026-12-16T11:00:00Z"},
      {"agent enabled again", agentBack, Level::kOk, "last run"},
      {"launched reboot did not happen", rebootMissed, Level::kWarning,
       "the reboot launched at 2026-12-16T09:00:00Z did not happen"},
      {"launched reboot happened", rebootTaken, Level::kOk, "last run"},
      {"window unreadable once", unreadable(1, 20min), Level::kOk,
       "last run 2026-12-16T11:00:00Z: window-unreadable"},
      {"window unreadable twice in 40 minutes", unreadable(2, 40min), Level::kOk, "last run"},
      {"window unreadable three times", unreadable(3, 40min), Level::kWarning,
       "last run 2026-12-16T11:00:00Z ended window-unreadable"},
      {"window unreadable for over an hour", unreadable(2, 61min), Level::kWarning,
       "last run 2026-12-16T11:00:00Z ended window-unreadable"},
      {"last success a year ahead", successAhead, Level::kWarning,
       "the last-run state holds 2027-12-16T12:00:00Z, ahead of the clock"},
      {"first run ahead, never updated", firstRunAhead, Level::kWarning,
       "the last-run state holds 2026-12-18T12:00:00Z, ahead of the clock"},
      {"last run ended ahead", endedAhead, Level::kWarning,
       "the last-run state holds 2026-12-16T17:00:00Z, ahead of the clock"},
      {"last run 2 hours ago", endedAgo(2h), Level::kOk, "last run"},
      {"last run 3 hours ago", endedAgo(3h), Level::kWarning,
       "no run has ended since 2026-12-16T09:00:00Z (3 hours ago)"},
      {"last run 3 days ago", endedAgo(72h), Level::kCritical,
       "no run has ended since 2026-12-13T12:00:00Z (3 days ago)"},
      {"reboot required for 7 days", rebootPending(days(7)), Level::kOk, "last run"},
      {"reboot required for over 7 days", rebootPending(days(7) + 1h), Level::kWarning,
       "a reboot has been required since 2026-12-09T11:00:00Z (7 days ago): running kernel "
       "6.1.0-13-amd64, newest 6.1.0-20-amd64"},
      {"reboot no longer required", rebootPending(days(30), false), Level::kOk, "last run"},
      {"reboot did not take", notTaken, Level::kCritical,
       "the reboot into 6.1.0-20-amd64 did not take: the node came back on 6.1.0-13-amd64"},
      {"hook failed after the update", hookFailed, Level::kWarning,
       "a hook of the last run failed: post-update: /etc/h/x: exit status 1"},
      {"reboot required since a time ahead", rebootPending(-days(30)), Level::kOk, "last run"},
  };
  for (const auto& c : cases) {
    // `Limits{}` stands for 7 and 14 days, 2 and 24 hours and 7 days for a reboot; the ages in the
    // table sit on or next to these values.
    Verdict v = Judge(c.run, kNow, Limits{}, false);
    EXPECT_EQ(v.level, c.want) << c.name << ": " << v.summary;
    EXPECT_TRUE(v.summary.starts_with(c.summaryStart)) << c.name << ": " << v.summary;
  }

  Verdict unknown = Judge(std::unexpected(platform::Error("open x: no such file or directory")),
                          kNow, Limits{}, true);
  EXPECT_EQ(unknown.level, Level::kUnknown);
  // Compared in full although `frozen` is true: without a state the freeze goes to the details and
  // adds nothing to the summary.
  EXPECT_EQ(unknown.summary, "no readable last-run state: open x: no such file or directory");

  // Sets the two day limits and leaves the other three at their defaults.
  Verdict frozen = Judge(LastRunOf("updated", days(0)), kNow, Limits{2, 3}, true);
  EXPECT_EQ(frozen.level, Level::kOk);
  EXPECT_TRUE(frozen.summary.ends_with("; frozen")) << frozen.summary;
  // Two days reach the limit of 2 but not that of 3. Under the default limits the same state would
  // be OK, so this shows that the given ones are used.
  EXPECT_EQ(Judge(LastRunOf("updated", days(2)), kNow, Limits{2, 3}, false).level, Level::kWarning);
}

TEST(StatusCommandTest, PrintsThePluginLineOrJsonAndExitsWithTheLevel) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("tavrin-status-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "last-run.json").string();
  auto run = LastRunOf("upgrade-failed", days(1));
  // The end must lie close to the real time: Main would judge a run based on kNow as long past or
  // ahead of the clock, and not by its outcome.
  run.started = run.ended =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  run.lastSuccess = run.ended - days(1);
  run.upgradeExitStatus = 100;
  // The stream is a temporary, destroyed at the end of the statement, so the file is written and
  // closed before Main opens it.
  std::ofstream(path) << runstate::Encode(run);

  // The command reads the clock again: a second may have passed since the state was written.
  auto settled = [](const std::string& text) {
    // Allows up to 2 seconds between writing and reading. The days need no such help: 86402 /
    // 86400 still prints as 1.00.
    return std::regex_replace(text, std::regex("last_run_age=[0-2]s;"), "last_run_age=0s;");
  };
  std::ostringstream out, err;
  EXPECT_EQ(Main({"--state", path}, out, err), 1);
  EXPECT_TRUE(out.str().starts_with("TAVRIN-SYSTEM-UPDATE WARNING - last run ")) << out.str();
  // Performance data after the summary, on the first line.
  const std::string first = settled(out.str().substr(0, out.str().find('\n')));
  // The default limits of 2 and 24 hours appear as 7200 and 86400 seconds. Nothing follows them,
  // since this state sets neither pending updates nor a required reboot.
  EXPECT_TRUE(
      first.ends_with(" (step upgrade) | last_success_days=1.00;7;14;0 "
                      "last_run_age=0s;7200;86400;0"))
      << first;
  run.pendingUpdates = 12;
  // No time is given for since when, so the reboot cannot be overdue, and the warning still comes
  // from the failed upgrade.
  run.rebootRequired = true;
  std::ofstream(path) << runstate::Encode(run);
  std::ostringstream plugin;
  // Short and long flags are mixed on purpose of coverage: 5 hours must come out as 18000, while
  // the CRITICAL limit in hours keeps its default.
  EXPECT_EQ(Main({"--state", path, "-w", "1", "-c", "3", "--warning-hours", "5"}, plugin, err), 1);
  EXPECT_NE(settled(plugin.str())
                .find(" | last_success_days=1.00;1;3;0 last_run_age=0s;18000;86400;0 "
                      "pending_updates=12;;;0 reboot_required=1;;;0;1\n"),
            std::string::npos)
      << plugin.str();
  // Looks at `out` from the first call; the second one wrote to a stream of its own.
  EXPECT_NE(out.str().find("\nupgrade exit status: 100\n"), std::string::npos) << out.str();

  std::ostringstream json;
  EXPECT_EQ(Main({"--json", "--state", path, "--warning-days", "1"}, json, err), 1);
  auto j = nlohmann::json::parse(json.str());
  EXPECT_EQ(j["status"], "WARNING");
  EXPECT_EQ(j["exit"], 1);
  // The key is the one Encode writes, which shows that the state is embedded as an object and not
  // as text.
  EXPECT_EQ(j["state"]["upgrade_exit_status"], 100);

  // None of these cases names a state file: the flags are refused before a state is read. Two of
  // them give a single flag that clashes with the default of its partner.
  struct Bad {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"--critical-days", "0"}, "--critical-days must be a whole number of days, at least 1"},
      {{"--warning-days", "7d"}, "--warning-days must be a whole number of days, at least 1"},
      {{"check"}, "unexpected argument \"check\""},
      {{"--warning-days", "20", "--critical-days", "10"},
       "--warning-days (20) is above --critical-days (10)"},
      {{"-w", "15"}, "--warning-days (15) is above --critical-days (14)"},
      {{"--critical-hours", "1"}, "--warning-hours (2) is above --critical-hours (1)"},
      {{"--warning-hours", "2h"}, "--warning-hours must be a whole number of hours, at least 1"},
      {{"--nope"}, "unknown flag: --nope"},
      {{"--reboot-days", "0"}, "--reboot-days must be a whole number of days, at least 1"},
  };
  for (const auto& b : bad) {
    std::ostringstream o, e;
    EXPECT_EQ(Main(b.args, o, e), 3) << b.error;
    // A prefix again, because the usage text follows the error. `o` must stay empty, so that no
    // verdict line is printed beside the error.
    EXPECT_TRUE(e.str().starts_with("Error: " + b.error + "\n")) << e.str();
    EXPECT_EQ(o.str(), "");
  }
  // A failed EXPECT does not end the test, so the folder is removed after failed checks as well.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace status
