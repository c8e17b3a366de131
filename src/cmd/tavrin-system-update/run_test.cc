/*
 * Drives RunUpdate through scripted scenarios and checks the log records it writes, the calls it
 * makes and the status it ends with. A scenario is plain data read by fakes for the host, the
 * management service, the maintenance steps and the agent, which log each step under a "call "
 * prefix. The run takes place in a child process, because it may end its own process, change the
 * environment or be killed by a signal. The parent then splits the child's log into the run's own
 * records and the fakes' calls, so both orders can be compared. Two tests skip the child and call
 * the lock check and the re-enable loop directly.
 */
#include "cmd/tavrin-system-update/run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper/logger/logger.h"
#include "cmd/tavrin-system-update/stop.h"
#include "platform/process.h"
#include "testing/child.h"
#include "testing/scratch.h"

namespace cmd {
namespace {

using platform::Error;
using platform::Status;

// What the fakes do, set per scenario. Every fake call writes a record "call <name>" so that the
// order of the steps can be checked next to the run's own records.
struct Scenario {
  std::string failingPrecondition;  // "root", "puppet-env" or "os-name": ends with status 1
  bool supportedOS = true;
  bool lockFile = false;
  std::string lockText;  // what the lock file holds when there is one
  // Becomes the environment variable ID in the child; without a value the variable is unset there,
  // which the first change step answers by ending the run.
  std::optional<std::string> id = "debian";
  enum { kOpen, kClosed, kFetchError } window = kOpen;
  // A Status without a value means success, so a default Scenario describes a run in which each
  // step works.
  Status refresh, caCerts;
  bool waitEndsProcess = false;  // the remote-logged lock report fails: exit status 1
  int agentExitCode = 0;
  Status disable, enable, update, exporter, close;
  bool updateEndsProcess = false;
  int signalDuringWait = 0;    // raised while waiting for the agent, before it is disabled
  int signalDuringUpdate = 0;  // raised during the upgrade, after the agent was disabled
  // Sent by the upgrade just before it ends, as a package tool that signals its parent does: the
  // run has no moment to see it before its next decision.
  int signalAtUpdateEnd = 0;
  // Raised inside the disable itself. The run has armed its stop handling just before that call,
  // so this signal must lead to the clean-up and not kill the process.
  int signalDuringDisable = 0;
  int signalDuringEnable = 0;  // raised during the first enable
  // With kReboot the fake kernel check cleans up itself before it reports the reboot; with
  // kKernelError it returns an error, which the run only records.
  enum { kNoReboot, kReboot, kKernelError } kernel = kNoReboot;
};

// The prefix is what RunScenario uses to tell calls from the run's records, so no message of the
// run itself may start with "call ".
void Call(const std::string& name) { logger::Info("call " + name); }

class FakeHost : public HostPreparation {
 public:
  // The fakes keep a reference, so the Scenario has to outlive them; RunScenario builds them
  // inside the child while its caller still holds the scenario.
  explicit FakeHost(const Scenario& s) : s_(s) {}
  void LoadOSReleaseEnv() override { Call("LoadOSReleaseEnv"); }
  void RequireRootUser() override { Require("RequireRootUser", "root", "exiting, script needs to be run as root user,"); }
  void RequirePuppetEnv() override { Require("RequirePuppetEnv", "puppet-env", "PUPPETCERT env variable not set"); }
  void RequireOSNameEnv() override { Require("RequireOSNameEnv", "os-name", "NAME env variable not set"); }
  std::expected<helper::CertificateManagerCommands, Error> IsSupportedOS() override {
    Call("IsSupportedOS");
    if (!s_.supportedOS) {
      return std::unexpected(
          Error::Wrap("failed determining the os distribution", Error("unknown distribution")));
    }
    // Only the first command is checked later: it goes into the call record, giving
    // "UpdateRepositoryList apt update", which shows that the commands chosen here reach the
    // preparation.
    return helper::CertificateManagerCommands{"apt update", "dpkg-query -W ca-certificates openssl",
                                              "apt install -y ca-certificates"};
  }
  Status UpdateRepositoryList(const helper::CertificateManagerCommands& c) override {
    Call("UpdateRepositoryList " + c.updateRepoListCmd);
    return s_.refresh;
  }
  Status CheckAndInstallCaCertificates(const helper::CertificateManagerCommands&) override {
    Call("CheckAndInstallCaCertificates");
    return s_.caCerts;
  }

 private:
  // Keeps the contract of the Require operations: return only when the condition holds, otherwise
  // write the record and end the process with status 1. The call is logged first, so a failing
  // precondition still shows up among the calls.
  void Require(const std::string& name, const std::string& key, const std::string& record) {
    Call(name);
    if (s_.failingPrecondition == key) {
      logger::Error(record);
      platform::ExitProcess(1);
    }
  }
  const Scenario& s_;
};

// Sends `sig` to this process and returns once the run has seen it as a stop request, as a
// command would that is let finish after the signal.
void RaiseAndAwaitStop(int sig) {
  // The signal goes to the process as a whole, not to the calling thread, as one sent from outside
  // would.
  kill(getpid(), sig);
  // Waits at most 500 times 2 ms, about one second, so a run that misses the signal fails its
  // expectations instead of hanging the test.
  for (int i = 0; i < 500 && !StopRequested(); ++i) usleep(2000);
  usleep(50000);  // and has written what it writes at once
}

class FakeAgent : public puppet::Agent {
 public:
  explicit FakeAgent(const Scenario& s) : s_(s) {}
  // ReenableAgent calls EnableAgentBy, which this fake leaves to the base class; the expected
  // "EnableAgent" calls depend on that version ending up here.
  Status EnableAgent() override {
    Call("EnableAgent");
    if (s_.signalDuringEnable != 0 && !signalled_) {
      // Set before raising, so that a retry or a second clean-up does not send the signal again.
      signalled_ = true;
      RaiseAndAwaitStop(s_.signalDuringEnable);
    }
    // The success record comes from the fake and is the first entry of kCleanup; a failed enable
    // leaves it out, and the run's own warnings appear instead.
    if (!s_.enable) logger::Info("successfully enabled puppet");
    return s_.enable;
  }
  Status DisableAgent(const std::string& msg) override {
    Call("DisableAgent " + msg);
    // Raised before the result is returned, so the run already knows of the stop when it looks at
    // whether the disable worked.
    if (s_.signalDuringDisable != 0) RaiseAndAwaitStop(s_.signalDuringDisable);
    if (!s_.disable) logger::Info("successfully disabled puppet");
    return s_.disable;
  }
  int RunAgent(bool remoteLog, const std::string& mode) override {
    Call("RunAgent " + std::string(remoteLog ? "remote " : "local ") + mode);
    return s_.agentExitCode;
  }
  bool IsAgentRunning() override { return false; }
  void WaitForAgent(int timeoutSeconds) override {
    Call("WaitForAgent " + std::to_string(timeoutSeconds));
    if (s_.waitEndsProcess) platform::ExitProcess(1);
    if (s_.signalDuringWait != 0) {
      // At this point the run has ended the deferral of the preparation and has not yet armed its
      // stop handling, so the signal should kill the process. The sleep gives it time to arrive;
      // if the process survived, the run would go on and the test would see further records.
      kill(getpid(), s_.signalDuringWait);
      sleep(5);
    }
  }

 private:
  const Scenario& s_;
  bool signalled_ = false;
};

class FakeManagement : public ManagementService {
 public:
  explicit FakeManagement(const Scenario& s) : s_(s) {}
  RunObjects NewRunObjects() override {
    Call("NewRunObjects");
    // The pointer is the address of an int dressed up as a client. That works only because nobody
    // dereferences it, and the empty deleter keeps shared_ptr from deleting memory it does not
    // own. The int lives in this fake, which must therefore outlive the run objects.
    return RunObjects{std::shared_ptr<tavrin::TavrinClient>(
                          reinterpret_cast<tavrin::TavrinClient*>(&client_), [](auto*) {}),
                      std::make_shared<FakeAgent>(s_)};
  }
  std::expected<ServiceWindow, Error> GetServiceWindowStatus(tavrin::TavrinClient&) override {
    Call("GetServiceWindowStatus");
    if (s_.window == Scenario::kFetchError) return std::unexpected(Error("connection refused"));
    // The type and timezone must come back unchanged in CloseServiceWindow, where they are logged
    // as "patch Europe/Berlin".
    return ServiceWindow{s_.window == Scenario::kOpen, "patch", "Europe/Berlin"};
  }
  Status CloseServiceWindow(tavrin::TavrinClient&, const std::string& type,
                            const std::string& tz) override {
    Call("CloseServiceWindow " + type + " " + tz);
    return s_.close;
  }

 private:
  const Scenario& s_;
  int client_ = 0;  // stands in for the client, which the driver only passes on
};

class FakeMaintenance : public Maintenance {
 public:
  explicit FakeMaintenance(const Scenario& s) : s_(s) {}
  Status UpdateSystem(const std::string& distribution) override {
    Call("UpdateSystem " + distribution);
    // Returns only after the run has registered the stop, so the upgrade looks like a command that
    // was let finish after the signal.
    if (s_.signalDuringUpdate != 0) RaiseAndAwaitStop(s_.signalDuringUpdate);
    // Sent without waiting, unlike the line above: the run's very next check for a stop request
    // has to notice a signal that has only just been sent.
    if (s_.signalAtUpdateEnd != 0) kill(getpid(), s_.signalAtUpdateEnd);
    if (s_.updateEndsProcess) {
      logger::Error("setenv failed");
      platform::ExitProcess(1);
    }
    return s_.update;
  }
  std::expected<std::optional<std::int64_t>, platform::Error> GetNumberOfPackageUpdates() override {
    Call("GetNumberOfPackageUpdates");
    // An error here is only logged by the run, which goes on to close the window; the other
    // maintenance steps do not share that leniency in the same way.
    if (s_.exporter) return std::unexpected(*s_.exporter);
    return std::optional<std::int64_t>(3);
  }
  Status CheckKernelAndRebootIfNeeded(puppet::Agent& agent, bool reboot) override {
    Call(std::string("CheckKernelAndRebootIfNeeded ") + (reboot ? "true" : "false"));
    if (s_.kernel == Scenario::kKernelError) return Error("exit status 1");
    if (s_.kernel == Scenario::kReboot) {
      // Cleans up before announcing the reboot. The run's armed clean-up still fires when
      // RunUpdate returns, which is why the matching row expects kCleanup twice.
      cleanup(agent);
      logger::Info("looks like newer kernel is installed, so going ahead with reboot now");
    }
    return std::nullopt;
  }

 private:
  const Scenario& s_;
};

struct Outcome {
  int status;
  std::vector<std::string> records;  // the run's records, without the fakes' call records
  std::vector<std::string> calls;
  // Parallel to records: raw[i] is the full JSON of records[i], for checks of level and
  // attributes.
  std::vector<nlohmann::ordered_json> raw;
};

Outcome RunScenario(const Scenario& s) {
  auto dir = std::filesystem::path(testutil::ProcessTempDir()) / "run_test_lock";
  std::filesystem::create_directories(dir);
  auto lock = dir / "agent_disabled.lock";
  // The path is the same for each scenario in this process, so a lock left by the previous one
  // would stop the next run at the agent-lock step.
  std::filesystem::remove(lock);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child starts and reads it.
  if (s.lockFile) std::ofstream(lock) << s.lockText;
  auto result = testutil::RunInChild([&] {
    // ID is changed in the child only, so scenarios do not affect each other or the test process.
    if (s.id) {
      setenv("ID", s.id->c_str(), 1);
    } else {
      unsetenv("ID");
    }
    FakeHost host(s);
    FakeManagement management(s);
    FakeMaintenance maintenance(s);
    // Fills the first four fields; the remaining ones keep the defaults declared in
    // RunDependencies.
    RunUpdate(RunDependencies{host, management, maintenance, lock.string()});
  });
  Outcome o{result.status, {}, {}, {}};
  for (const auto& r : result.records) {
    std::string msg = r["msg"];
    // Matches the prefix at position 0 only and then drops its five characters: "call EnableAgent"
    // is stored as the call "EnableAgent", while any other message counts as a record of the run.
    if (msg.rfind("call ", 0) == 0) {
      o.calls.push_back(msg.substr(5));
    } else {
      o.records.push_back(msg);
      o.raw.push_back(r);
    }
  }
  return o;
}

using Records = std::vector<std::string>;
const Records kStart = {"starting tavrin-system-update script"};
const Records kActive = {"starting tavrin-system-update script",
                         "service window is active, going ahead"};
// The order matters beyond the comparison itself: rows below drop the first entry when a re-enable
// comes between the start and the open window, and the last entry when the disable fails.
const Records kDisabled = {"starting tavrin-system-update script",
                           "service window is active, going ahead",
                           "everything is fine with puppet agent run, let's continue.",
                           "successfully disabled puppet"};
// What one successful clean-up writes without a stop request; a stop puts its own record before
// these two.
const Records kCleanup = {"successfully enabled puppet", "ending tavrin-system-update script"};

Records Cat(std::initializer_list<Records> parts) {
  Records out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One row for each way the run can end. Status 0 means that RunUpdate returned, even after a
// failure such as a failed upgrade; status 1 means that the process was ended from within the run.
// Rows that end in kCleanup are those in which the agent had been disabled, so the absence of
// kCleanup is checked as well.
TEST(RunUpdateTest, WaysOut) {
  struct Row {
    std::string name;
    Scenario scenario;
    Records records;
    int status;
  };
  // Starts from a Scenario in which all goes well, so a row names only what differs from that.
  auto with = [](auto change) {
    Scenario s;
    change(s);
    return s;
  };
  Row rows[] = {
      {"user is not root", with([](Scenario& s) { s.failingPrecondition = "root"; }),
       {"exiting, script needs to be run as root user,"}, 1},
      {"puppet variables missing", with([](Scenario& s) { s.failingPrecondition = "puppet-env"; }),
       {"PUPPETCERT env variable not set"}, 1},
      {"unsupported os", with([](Scenario& s) { s.supportedOS = false; }),
       {"OS not supported"}, 1},
      {"agent disabled", with([](Scenario& s) { s.lockFile = true; }),
       Cat({kStart, {"puppet has been disabled, exiting"}}), 0},
      {"agent disabled by someone else", with([](Scenario& s) {
         s.lockFile = true;
         // Well-formed JSON with a foreign message: the run must leave the agent disabled, so no
         // enable record is expected.
         s.lockText = R"({"disabled_message":"ops at work"})";
       }),
       Cat({kStart, {"puppet has been disabled, exiting"}}), 0},
      {"agent left disabled by this program", with([](Scenario& s) {
         s.lockFile = true;
         // Has to equal kAgentDisableMessage character for character, the final full stop
         // included. The run then enables the agent and carries on through the whole update, hence
         // the complete list of records without a second start record.
         s.lockText = R"({"disabled_message":"puppet has been disabled by the tavrin-system-update script."})";
       }),
       Cat({kStart,
            {"puppet was left disabled by an earlier run of this script, re-enabling it",
             "successfully enabled puppet"},
            Records(kDisabled.begin() + 1, kDisabled.end()),
            {"service window is closed now for this respective node"}, kCleanup}),
       0},
      {"leftover that cannot be enabled stops the run", with([](Scenario& s) {
         s.lockFile = true;
         s.lockText = R"({"disabled_message":"puppet has been disabled by the tavrin-system-update script."})";
         // The default EnableRetry applies: three attempts with two pauses of 2 s, so this row
         // takes about 4 s. The run returns before its clean-up is armed, so the record "ending
         // tavrin-system-update script" is not expected.
         s.enable = Error("failed to enable puppet agent: exit status 1");
       }),
       Cat({kStart,
            {"puppet was left disabled by an earlier run of this script, re-enabling it",
             "failed to enable puppet agent", "failed to enable puppet agent",
             "failed to enable puppet agent",
             "unable to remove agent disable file and enable puppet agent"}}),
       0},
      {"window fetch fails", with([](Scenario& s) { s.window = Scenario::kFetchError; }),
       Cat({kStart, {"unable to get service window status"}}), 0},
      {"window closed", with([](Scenario& s) { s.window = Scenario::kClosed; }),
       Cat({kStart, {"exiting, service window is inactive"}}), 0},
      {"refresh fails", with([](Scenario& s) { s.refresh = Error("exit status 100"); }),
       Cat({kActive, {"unable to update repository"}}), 1},
      {"ca certificates fail", with([](Scenario& s) { s.caCerts = Error("exit status 1"); }),
       Cat({kActive, {"unable to check if ca certs are installed"}}), 1},
      {"lock report fails", with([](Scenario& s) { s.waitEndsProcess = true; }), kActive, 1},
      {"agent check fails", with([](Scenario& s) { s.agentExitCode = 1; }),
       Cat({kActive, {"puppet failed, aborting.", "unable to run puppet-agent"}}), 0},
      {"agent check 4", with([](Scenario& s) { s.agentExitCode = 4; }),
       Cat({kActive, {"puppet failed, aborting.", "unable to run puppet-agent"}}), 0},
      {"agent check 6", with([](Scenario& s) { s.agentExitCode = 6; }),
       Cat({kActive, {"puppet failed, aborting.", "unable to run puppet-agent"}}), 0},
      {"disable fails",
       with([](Scenario& s) { s.disable = Error("failed to disable puppet agent: exit status 1"); }),
       Cat({kActive,
            {"everything is fine with puppet agent run, let's continue.", "failed to disable agent"}}),
       0},
      {"id not set", with([](Scenario& s) { s.id.reset(); }),
       Cat({kDisabled, {"env variable ID not set"}, kCleanup}), 0},
      {"upgrade fails", with([](Scenario& s) { s.update = Error("yum update failed: exit status 1"); }),
       Cat({kDisabled, {"unable to update system"}, kCleanup}), 0},
      {"upgrade ends the process", with([](Scenario& s) { s.updateEndsProcess = true; }),
       Cat({kDisabled, {"setenv failed"}}), 1},
      {"exporter fails, run goes on", with([](Scenario& s) { s.exporter = Error("connection refused"); }),
       Cat({kDisabled,
            {"failed to get response from security exporter for number of package updates endpoint",
             "service window is closed now for this respective node"},
            kCleanup}),
       0},
      {"close fails", with([](Scenario& s) { s.close = Error("incorrect response code received from API: 200"); }),
       Cat({kDisabled, {"unable to close the service window"}, kCleanup}), 0},
      {"kernel check fails", with([](Scenario& s) { s.kernel = Scenario::kKernelError; }),
       Cat({kDisabled,
            {"service window is closed now for this respective node",
             "unable to check kernel and reboot"},
            kCleanup}),
       0},
      {"kernel check ends normally", Scenario{},
       Cat({kDisabled, {"service window is closed now for this respective node"}, kCleanup}), 0},
      {"agent exit code 2 counts as success", with([](Scenario& s) { s.agentExitCode = 2; }),
       Cat({kDisabled, {"service window is closed now for this respective node"}, kCleanup}), 0},
      {"reboot launched: clean-up twice", with([](Scenario& s) { s.kernel = Scenario::kReboot; }),
       Cat({kDisabled,
            {"service window is closed now for this respective node"},
            kCleanup,
            {"looks like newer kernel is installed, so going ahead with reboot now"},
            kCleanup}),
       0},
      {"enable fails in clean-up, three attempts", with([](Scenario& s) { s.enable = Error("failed to enable puppet agent: exit status 1"); }),
       Cat({kDisabled,
            {"service window is closed now for this respective node",
             "failed to enable puppet agent", "failed to enable puppet agent",
             "failed to enable puppet agent",
             "unable to remove agent disable file and enable puppet agent",
             "ending tavrin-system-update script"}}),
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = RunScenario(row.scenario);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.records, row.records);
  }
}

TEST(RunUpdateTest, TerminationSignalAfterDisablingReenablesTheAgent) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Scenario s;
    s.signalDuringUpdate = sig;
    Outcome o = RunScenario(s);
    EXPECT_EQ(o.status, 1);
    // The stop record has to come before the enable: cleanup announces the stop first and only
    // then re-enables the agent.
    EXPECT_EQ(o.records, Cat({kDisabled,
                              {"received termination signal, re-enabling puppet agent"},
                              kCleanup}));
    std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    // The stop record directly follows the four records of kDisabled, so it sits at index 4.
    EXPECT_EQ(o.raw[kDisabled.size()]["signal"], name);
    EXPECT_EQ(o.raw[kDisabled.size()]["level"], "ERROR");
    // The upgrade was let finish; nothing after it started.
    EXPECT_EQ(std::vector<std::string>(o.calls.end() - 2, o.calls.end()),
              (std::vector<std::string>{"UpdateSystem debian", "EnableAgent"}));
  }
}

TEST(RunUpdateTest, StopsAtEveryStageEndOnTheCleanUpPath) {
  struct Row {
    std::string name;
    Scenario scenario;
    Records records;
    std::string lastCallBeforeEnable;
  };
  auto with = [](auto change) {
    Scenario s;
    change(s);
    return s;
  };
  // The tail shared by the rows in which the stop is seen before the clean-up starts. The last row
  // cannot use it on its own, because there the window has already been closed.
  const Records stopped = {"received termination signal, re-enabling puppet agent",
                           "successfully enabled puppet", "ending tavrin-system-update script"};
  Row rows[] = {
      {"during the disable", with([](Scenario& s) { s.signalDuringDisable = SIGTERM; }),
       Cat({kDisabled, stopped}),
       "DisableAgent puppet has been disabled by the tavrin-system-update script."},
      {"during a failed disable",
       with([](Scenario& s) {
         s.signalDuringDisable = SIGTERM;
         // The armed clean-up does not exist yet when the disable fails, so the run calls Stop
         // explicitly. A failed disable without a signal returns with status 0 and no enable; with
         // the signal the agent is enabled anyway and the status is 1.
         s.disable = Error("failed to disable puppet agent: exit status 1");
       }),
       Cat({Records(kDisabled.begin(), kDisabled.end() - 1), {"failed to disable agent"}, stopped}),
       "DisableAgent puppet has been disabled by the tavrin-system-update script."},
      {"sent by the upgrade as it ends", with([](Scenario& s) { s.signalAtUpdateEnd = SIGTERM; }),
       Cat({kDisabled, stopped}), "UpdateSystem debian"},
      {"during a failed upgrade",
       with([](Scenario& s) {
         s.signalDuringUpdate = SIGTERM;
         // The upgrade's own error is recorded first; leaving RunUpdate then triggers the armed
         // clean-up, which writes the stop record and ends the process with status 1.
         s.update = Error("yum update failed: exit status 1");
       }),
       Cat({kDisabled, {"unable to update system"}, stopped}), "UpdateSystem debian"},
      {"during the final clean-up", with([](Scenario& s) { s.signalDuringEnable = SIGTERM; }),
       Cat({kDisabled,
            {"service window is closed now for this respective node",
             "received termination signal, re-enabling puppet agent"},
            kCleanup}),
       "CheckKernelAndRebootIfNeeded true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = RunScenario(row.scenario);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.records, row.records);
    // Guards the size() - 2 below: with fewer than two calls the unsigned subtraction would wrap
    // around.
    ASSERT_GE(o.calls.size(), 2u);
    EXPECT_EQ(o.calls.back(), "EnableAgent");
    // The call before the final enable is the last step that ran, so this shows that nothing new
    // started after the stop.
    EXPECT_EQ(o.calls[o.calls.size() - 2], row.lastCallBeforeEnable);
  }
}

// The decoded message is compared as a whole, so a missing full stop or a leading "reason: " makes
// the lock foreign. Whitespace around the JSON is harmless, while text after the object, such as
// the x, or a number as the message makes it unreadable. A wrong true would let the run override
// someone else's disable.
TEST(RunUpdateTest, OwnDisableLockIsRecognised) {
  struct Case {
    std::string text;
    bool own;
  } cases[] = {
      {R"({"disabled_message":"puppet has been disabled by the tavrin-system-update script."})", true},
      {"{\"disabled_message\": \"puppet has been disabled by the tavrin-system-update script.\"}\n",
       true},
      {R"({"disabled_message":"puppet has been disabled by the tavrin-system-update script"})", false},
      {R"({"disabled_message":"reason: puppet has been disabled by the tavrin-system-update script."})",
       false},
      {R"({"disabled_message":"ops at work"})", false},
      {R"({})", false},
      {"", false},
      {"null", false},
      {R"({"disabled_message":"puppet has been disabled by the tavrin-system-update script."} x)",
       false},
      {R"({"disabled_message":5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsOwnDisableLock(c.text), c.own);
  }
}

// An agent whose enable fails a number of times, or takes a while.
class FlakyAgent : public puppet::Agent {
 public:
  int failures = 0;
  std::chrono::milliseconds takes{0};
  int calls = 0;
  // Does not count as a call, since ReenableAgent is expected to use the variant with a deadline.
  Status EnableAgent() override { return std::nullopt; }
  Status EnableAgentBy(std::chrono::steady_clock::time_point deadline) override {
    ++calls;
    auto end = std::chrono::steady_clock::now() + takes;
    // Plays an attempt that is ended at the time limit: it sleeps only up to the deadline and then
    // fails, whatever failures says.
    if (end > deadline) {
      std::this_thread::sleep_until(deadline);
      return Error("failed to enable puppet agent: killed: time limit reached");
    }
    std::this_thread::sleep_until(end);
    // calls has already been raised, so failures = 2 makes calls 1 and 2 fail and call 3 succeed.
    if (calls <= failures) return Error("failed to enable puppet agent: exit status 1");
    return std::nullopt;
  }
  Status DisableAgent(const std::string&) override { return std::nullopt; }
  int RunAgent(bool, const std::string&) override { return 0; }
  bool IsAgentRunning() override { return false; }
  void WaitForAgent(int) override {}
};

TEST(RunUpdateTest, ReenableIsRetriedWithinItsBounds) {
  using std::chrono::milliseconds;
  // Three attempts, 20 ms apart, within 400 ms. With attempts of 150 ms the first ends at 150, the
  // second runs from 170 to 320, and since 340 is still below 400 a third starts and is cut off at
  // 400, so three calls are made. An attempt of 5000 ms is cut off at 400 as well, and no time is
  // left for another.
  const EnableRetry retry{3, milliseconds(20), milliseconds(400)};
  struct Case {
    std::string name;
    int failures;
    milliseconds takes;
    bool ok;
    int calls;
  } cases[] = {
      {"first attempt", 0, milliseconds(0), true, 1},
      {"third attempt", 2, milliseconds(0), true, 3},
      {"never", 5, milliseconds(0), false, 3},
      {"slow attempts use up the time", 5, milliseconds(150), false, 3},
      {"a hung attempt ends at the limit", 0, milliseconds(5000), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyAgent agent;
    agent.failures = c.failures;
    agent.takes = c.takes;
    auto start = std::chrono::steady_clock::now();
    // Runs in the test process itself, which is possible because ReenableAgent returns its result
    // and does not end the process.
    auto err = ReenableAgent(agent, retry);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(!err, c.ok);
    EXPECT_EQ(agent.calls, c.calls);
    // Far above the 400 ms limit to allow for a slow machine, yet far below the 5000 ms that the
    // hung attempt would take if it were not cut off.
    EXPECT_LT(took, milliseconds(1000));
  }
}

TEST(RunUpdateTest, TerminationSignalBeforeDisablingKeepsItsDefaultEffect) {
  Scenario s;
  s.signalDuringWait = SIGTERM;
  Outcome o = RunScenario(s);
  EXPECT_EQ(o.status, -1);  // ended by the signal
  // No clean-up records: the agent has not been disabled at this point, so there is nothing to
  // undo.
  EXPECT_EQ(o.records, kActive);
}

TEST(RunUpdateTest, StepsRunInOrderWithTheirArguments) {
  Outcome o = RunScenario(Scenario{});
  std::vector<std::string> want = {
      "LoadOSReleaseEnv",
      "RequireRootUser",
      "RequirePuppetEnv",
      "RequireOSNameEnv",
      "IsSupportedOS",
      "NewRunObjects",
      "GetServiceWindowStatus",
      "UpdateRepositoryList apt update",
      "CheckAndInstallCaCertificates",
      "WaitForAgent 600",
      "RunAgent local noop",
      "DisableAgent puppet has been disabled by the tavrin-system-update script.",
      "UpdateSystem debian",
      "GetNumberOfPackageUpdates",
      "CloseServiceWindow patch Europe/Berlin",
      "CheckKernelAndRebootIfNeeded true",
      "EnableAgent",
  };
  // Compares the full list, so an extra call fails the test too, such as a second EnableAgent
  // after a normal run.
  EXPECT_EQ(o.calls, want);
}

TEST(RunUpdateTest, WaysOutBeforeTheWindowTouchNothing) {
  Scenario closed;
  closed.window = Scenario::kClosed;
  Outcome o = RunScenario(closed);
  // A closed window ends the run before the repository update, the first call that would change
  // the node.
  EXPECT_EQ(o.calls.back(), "GetServiceWindowStatus");

  Scenario locked;
  locked.lockFile = true;
  o = RunScenario(locked);
  // The lock is checked before the run objects are built, so a node disabled by someone else does
  // not even get a client.
  EXPECT_EQ(o.calls.back(), "IsSupportedOS");
}

TEST(RunUpdateTest, RecordsCarryTheirAttributes) {
  Scenario unsupported;
  unsupported.supportedOS = false;
  Outcome o = RunScenario(unsupported);
  // The run ends before it writes its start record, so the error is the only one.
  ASSERT_EQ(o.raw.size(), 1u);
  EXPECT_EQ(o.raw[0]["level"], "ERROR");
  // Error::Wrap puts the outer text first and joins the cause to it with a colon.
  EXPECT_EQ(o.raw[0]["err"], "failed determining the os distribution: unknown distribution");

  Scenario failing;
  failing.agentExitCode = 4;
  o = RunScenario(failing);
  ASSERT_GE(o.raw.size(), 2u);
  // Two records describe the same failure: HandlePuppetRun writes the exit code, then RunUpdate
  // writes the returned error as the last one.
  const auto& puppetFailed = o.raw[o.raw.size() - 2];
  EXPECT_EQ(puppetFailed["exit_code"], 4);
  EXPECT_TRUE(puppetFailed["exit_code"].is_number_integer());
  EXPECT_EQ(o.raw.back()["error"], "puppet failed with exit code: 4");

  Scenario refresh;
  refresh.refresh = Error("exit status 100");
  o = RunScenario(refresh);
  EXPECT_EQ(o.raw.back()["err"], "exit status 100");

  Scenario locked;
  locked.lockFile = true;
  o = RunScenario(locked);
  EXPECT_EQ(o.raw.back()["level"], "WARN");

  Scenario reboot;  // the reboot setting reaches the kernel check
  o = RunScenario(reboot);
  // Index 15 is the sixteenth call of a complete run, as listed in
  // StepsRunInOrderWithTheirArguments; adding or removing an earlier call shifts it.
  EXPECT_EQ(o.calls[15], "CheckKernelAndRebootIfNeeded true");
}

TEST(RunUpdateTest, RunSetsPathForTheCommandsItStarts) {
  auto result = testutil::RunInChild([] {
    // Starts from a different value, so the expected PATH can only have been set by the run.
    setenv("PATH", "/somewhere/else", 1);
    Scenario s;
    // The run has to return and not end the process, since the PATH is logged after it; a closed
    // window does that once the PATH is set.
    s.window = Scenario::kClosed;
    FakeHost host(s);
    FakeManagement management(s);
    FakeMaintenance maintenance(s);
    RunUpdate(RunDependencies{host, management, maintenance, "/nonexistent/lock"});
    logger::Info(std::string("PATH=") + std::getenv("PATH"));
  });
  EXPECT_EQ(result.Messages().back(),
            "PATH=/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin");
}

}  // namespace
}  // namespace cmd
