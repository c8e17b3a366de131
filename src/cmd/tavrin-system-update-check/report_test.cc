/*
 * Builds reports by hand and checks the verdict drawn from them and both printed forms. Nearly all
 * start from one sample report of a run that would go through, and each case changes only the
 * fields it is about. The verdict is compared field by field, the human report as one exact text,
 * and the JSON after parsing it again, so neither its spacing nor its key order is tested.
 */
#include "cmd/tavrin-system-update-check/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace check {
namespace {

// The defaults describe a check that doesn't stop the run: no step and no separate reason.
Check C(std::string name, Status status, std::string detail = "d",
        std::optional<std::string> stop = std::nullopt, std::string reason = "") {
  Check c;
  c.name = std::move(name);
  c.status = status;
  c.detail = std::move(detail);
  c.stopsAt = std::move(stop);
  c.stopReason = std::move(reason);
  return c;
}

Report Updating() {
  Report r;
  r.checks = {C("window", Status::kOk, "open now"), C("pending", Status::kOk)};
  // The second package has no old version, so it stands for a new one.
  r.pending = {{"bash", "5.1", "5.2"}, {"linux-image-amd64", "", "6.1.85-1"}};
  r.pendingKnown = true;
  r.kernel = Kernel{"6.1.0-13-amd64", "6.1.0-20-amd64"};
  return r;
}

TEST(JudgeTest, VerdictsAndLevels) {
  struct Case {
    const char* what;
    Report report;
    Level level;
    bool wouldUpdate;
    std::optional<std::string> stopsAt;
    bool wouldReboot;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    Report r = Updating();
    // Sets only the flag; the name in the expected reason comes from the kernel in the sample
    // report.
    r.rebootDue = true;
    r.heldPending = {"openssl"};
    // The level comes from this check alone. The list of held packages adds "(1 held)" to the
    // reason but doesn't raise the level.
    r.checks.push_back(C("held", Status::kWarn));
    cases.push_back({"update, held, reboot", r, Level::kWarning, true, std::nullopt, true,
                     "next run: would update 2 packages (1 held) and reboot into 6.1.0-20-amd64"});
  }
  {
    Report r = Updating();
    // The two packages are still in the list, so this shows that the flag decides and not the
    // list.
    r.pendingKnown = false;
    cases.push_back({"pending unknown", r, Level::kOk, true, std::nullopt, false,
                     "next run: would update (pending packages unknown), no reboot"});
  }
  {
    // The first stop counts; a closed window is no fault.
    Report r = Updating();
    // A reboot is due, yet the verdict must say false, because the run stops before it gets that
    // far.
    r.rebootDue = true;
    // Two checks would stop the run and the first one wins. Its separate reason "closed now" is
    // used in place of the longer detail, and its OK status keeps the level at OK.
    r.checks = {C("freeze", Status::kOk),
                C("window", Status::kOk, "closed now (x)", "window", "closed now"),
                C("kernel-check", Status::kOk, "d", "kernel-check")};
    cases.push_back({"closed", r, Level::kOk, false, "window", false,
                     "next run: would stop at the service window (closed now)"});
  }
  {
    Report r = Updating();
    // The warning after the failure must not lower the level, and the later stop at the window
    // must not replace the first. With no separate reason given, the detail stands in the
    // brackets.
    r.checks = {C("preconditions", Status::kFail, "NAME env variable not set", "preconditions"),
                C("exporter", Status::kWarn), C("window", Status::kFail, "x", "window")};
    cases.push_back({"precondition", r, Level::kCritical, false, "preconditions", false,
                     "next run: would stop at its preconditions (NAME env variable not set)"});
  }
  {
    Report r = Updating();
    r.unknown = "exiting, script needs to be run as root user, (current_user: ops)";
    // A failed check that must make no difference once the report is marked unknown.
    r.checks.push_back(C("x", Status::kFail));
    cases.push_back({"not root", r, Level::kUnknown, false, std::nullopt, false,
                     "cannot check: exiting, script needs to be run as root user, "
                     "(current_user: ops)"});
  }
  for (const Case& c : cases) {
    // Each expectation prints the case's label, since a failure inside the loop would not
    // otherwise tell which case it was.
    Verdict v = Judge(c.report);
    EXPECT_EQ(v.level, c.level) << c.what;
    EXPECT_EQ(v.wouldUpdate, c.wouldUpdate) << c.what;
    EXPECT_EQ(v.stopsAt, c.stopsAt) << c.what;
    EXPECT_EQ(v.wouldReboot, c.wouldReboot) << c.what;
    EXPECT_EQ(v.reason, c.reason) << c.what;
  }
}

TEST(OutputTest, HumanReportAndJsonDocument) {
  Report r = Updating();
  r.checks.push_back(C("exporter", Status::kWarn, "unreachable"));
  r.checks.push_back(C("timer", Status::kSkip, "systemd is not running"));
  r.held = {"openssl"};
  Verdict v = Judge(r);
  // Shows the padding after the status, "(new)" in place of the missing old version, and the
  // reason both in the first line and in the last.
  EXPECT_EQ(Human(r, v),
            "TAVRIN-SYSTEM-UPDATE-CHECK WARNING - next run: would update 2 packages, no reboot\n"
            "OK   window: open now\n"
            "OK   pending: d\n"
            "WARN exporter: unreachable\n"
            "SKIP timer: systemd is not running\n"
            "  bash 5.1 -> 5.2\n"
            "  linux-image-amd64 (new) -> 6.1.85-1\n"
            "next run: would update 2 packages, no reboot\n");

  auto j = nlohmann::json::parse(Json(r, v));
  EXPECT_EQ(j["format"], kFormat);
  EXPECT_EQ(j["status"], "WARNING");
  EXPECT_EQ(j["exit"], 1);
  EXPECT_EQ(j["verdict"], nlohmann::json::parse(
                              R"({"would_update":true,"stops_at":null,"would_reboot":false,
                                  "reason":"next run: would update 2 packages, no reboot"})"));
  // Index 2 because the sample report already holds two checks.
  EXPECT_EQ(j["checks"][2],
            nlohmann::json::parse(R"({"name":"exporter","status":"warn","detail":"unreachable"})"));
  EXPECT_EQ(j["pending"][1],
            nlohmann::json::parse(R"({"name":"linux-image-amd64","from":"","to":"6.1.85-1"})"));
  EXPECT_EQ(j["held"], nlohmann::json::parse(R"(["openssl"])"));
  EXPECT_EQ(j["kernel"],
            nlohmann::json::parse(R"({"running":"6.1.0-13-amd64","newest":"6.1.0-20-amd64"})"));

  // Apart from its reason this report is empty, so what wasn't found out must come out as null and
  // not as an empty list or object.
  Report unknown;
  unknown.unknown = "x";
  auto u = nlohmann::json::parse(Json(unknown, Judge(unknown)));
  EXPECT_TRUE(u["pending"].is_null());
  EXPECT_TRUE(u["kernel"].is_null());
  EXPECT_TRUE(u["verdict"]["stops_at"].is_null());
  EXPECT_EQ(u["exit"], 3);
}

TEST(OutputTest, TextThatIsNotUtf8StaysValidJson) {
  Report r = Updating();
  r.checks.push_back(C("window", Status::kFail, "unreadable: \xff\xfe"));
  auto j = nlohmann::json::parse(Json(r, Judge(r)));
  // The two stray bytes are replaced one by one, each by the three bytes of U+FFFD. Without that
  // replacement no document would be written at all, as dump would throw.
  EXPECT_EQ(j["checks"].back()["detail"], "unreadable: \xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace check
