/*
 * Tests the Puppet agent service without a real agent. A shell script named "puppet" stands in for
 * the program and writes down its arguments, and a recording runner stands in for remote logging.
 * Most tests run the service in a child whose PATH holds just the script's directory, then check
 * the log records, the standard output and the argument file. The lock tests use real files and
 * real process ids, so they depend on /proc and on the timing of the wait loop.
 */
#include "pkg/puppet/puppet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/child.h"
#include "testing/scratch.h"

namespace puppet {
namespace {

namespace fs = std::filesystem;

// Records the commands it is asked to run remotely, as "<words joined by |> @ <cert>".
class RecordingLogger : public RemoteLogger {
 public:
  std::vector<std::string> calls;
  void RemoteLogTavrin(const std::vector<std::string>& command, const std::string& cert) override {
    std::string joined;
    for (const auto& w : command) joined += (joined.empty() ? "" : "|") + w;
    calls.push_back(joined + " @ " + cert);
    // The vector fills up inside the child, so the tests see a remote call through this log
    // record, in order with the service's own messages.
    logger::Info("remote " + calls.back());
  }
};

// A directory with a fake "puppet" that writes each argument on its own line to args.log, prints
// "agent output", and exits with `status`.
fs::path FakePuppet(const std::string& name, int status) {
  fs::path dir = fs::path(testutil::ProcessTempDir()) / ("puppet_" + name);
  // Clears args.log as well. The script appends to it, so that an enable and a disable in one test
  // both show, and a reused name such as "run" would otherwise gather the arguments of earlier
  // cases.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "puppet") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> "
                                << (dir / "args.log").string()
                                << "\necho agent output\nexit " << status << "\n";
  // The stream above is already closed here; the script must be complete and executable before a
  // test starts it.
  fs::permissions(dir / "puppet", fs::perms::owner_all);
  return dir;
}

// A missing file gives an empty list, which the tests read as "the agent was never started".
std::vector<std::string> Args(const fs::path& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir / "args.log");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

testutil::ChildResult WithAgent(const fs::path& dir, const std::function<void(Service&)>& fn,
                                const std::string& lockFile = "/nonexistent/lock") {
  return testutil::RunInChild(
      [&] {
        // PATH is replaced, not extended, so a Puppet installed on the machine cannot be picked
        // up, and removing the script really leaves no agent to find.
        setenv("PATH", dir.c_str(), 1);
        // The client may be null because the service stores it without using it in the methods
        // tested here. The 5000 ms interval is what the timing limits in the wait tests are built
        // on.
        Service service(nullptr, std::make_shared<RecordingLogger>(), "web01.c1", lockFile,
                        std::chrono::milliseconds(5000));
        fn(service);
      },
      logger::Level::kDebug);
}

TEST(PuppetServiceTest, EnableAndDisable) {
  auto ok = FakePuppet("ok", 0);
  auto r = WithAgent(ok, [](Service& s) {
    auto e = s.EnableAgent();
    auto d = s.DisableAgent("puppet has been disabled by the tavrin-system-update script.");
    logger::Info("result", {{"enable", e ? e->Text() : "<none>"}, {"disable", d ? d->Text() : "<none>"}});
  });
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{"successfully enabled puppet",
                                                    "successfully disabled puppet", "result"}));
  // The message has blanks yet takes one line in the file, which shows that it arrived as a single
  // argument.
  EXPECT_EQ(Args(ok), (std::vector<std::string>{
                          "agent", "--enable", "agent", "--disable",
                          "puppet has been disabled by the tavrin-system-update script."}));
  EXPECT_EQ(r.out, "");  // the agent's output is discarded

  auto failing = FakePuppet("failing", 1);
  r = WithAgent(failing, [](Service& s) {
    auto e = s.EnableAgent();
    auto d = s.DisableAgent("msg");
    logger::Info("result", {{"enable", e ? e->Text() : "<none>"}, {"disable", d ? d->Text() : "<none>"}});
  });
  // No success message may appear when the command fails; the failure is reported through the
  // returned error alone.
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{"result"}));
  EXPECT_EQ(r.records[0]["enable"], "failed to enable puppet agent: exit status 1");
  EXPECT_EQ(r.records[0]["disable"], "failed to disable puppet agent: exit status 1");

  auto quote = FakePuppet("quote", 0);
  r = WithAgent(quote, [](Service& s) {
    auto d = s.DisableAgent("it's off");
    logger::Info("result", {{"disable", d ? d->Text() : "<none>"}});
  });
  EXPECT_EQ(r.records.back()["disable"].get<std::string>().rfind("failed to disable puppet agent: ", 0), 0u);
  EXPECT_TRUE(Args(quote).empty());  // nothing ran
}

// The agent's status is passed on unchanged, and each non-zero one is also logged as a failure, 2
// included. In the last row the script is removed, so there is no exit status, and 0 has to become
// -1 or a run that never happened would count as success.
TEST(PuppetServiceTest, RunAgentExitCodes) {
  struct Case {
    int status;
    bool present;
    int want;
    std::vector<std::string> records;
  } cases[] = {
      {0, true, 0, {"running puppet agent"}},
      {2, true, 2, {"running puppet agent", "puppet run failed"}},
      {1, true, 1, {"running puppet agent", "puppet run failed"}},
      {0, false, -1, {"running puppet agent", "puppet run failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto dir = FakePuppet("run", c.status);
    if (!c.present) fs::remove(dir / "puppet");
    auto r = WithAgent(dir, [](Service& s) { logger::Info("result", {{"code", s.RunAgent(false, "noop")}}); });
    auto want = c.records;
    want.push_back("result");
    EXPECT_EQ(r.Messages(), want);
    EXPECT_EQ(r.records[0]["mode"], "noop");
    EXPECT_EQ(r.records.back()["code"], c.want);
    if (c.present) {
      EXPECT_EQ(Args(dir), (std::vector<std::string>{"agent", "-t", "--noop", "--detailed-exitcodes"}));
      EXPECT_EQ(r.out, "agent output\n");
    } else {
      // The reason for the failed start comes out through the copied output, not just in the log.
      EXPECT_EQ(r.out, "exec: \"puppet\": executable file not found in $PATH\n");
    }
    if (c.status == 2) {
      EXPECT_EQ(r.records[1]["error"], "exit status 2");
    }
  }
}

// The runner gets the whole command as one string. The result is 0 because the service does not
// learn the remote status, and the local script must stay unused.
TEST(PuppetServiceTest, RemoteRunGoesThroughTheRunner) {
  auto dir = FakePuppet("remote", 0);
  auto r = WithAgent(dir, [](Service& s) { logger::Info("result", {{"code", s.RunAgent(true, "noop")}}); });
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{
                              "remote puppet agent -t --noop --detailed-exitcodes @ web01.c1", "result"}));
  EXPECT_EQ(r.records.back()["code"], 0);
  EXPECT_TRUE(Args(dir).empty());
}

TEST(PuppetServiceTest, LockFileChecks) {
  auto dir = FakePuppet("lock", 0);
  fs::path lock = dir / "agent_catalog_run.lock";
  // An empty file is enough: the check looks at whether the lock exists, not at what it holds.
  std::ofstream(lock) << "";
  auto r = WithAgent(dir, [](Service& s) { logger::Info("result", {{"running", s.IsAgentRunning() ? 1 : 0}}); },
                     lock.string());
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{"result"}));
  EXPECT_EQ(r.records[0]["running"], 1);

  r = WithAgent(dir, [](Service& s) { logger::Info("result", {{"running", s.IsAgentRunning() ? 1 : 0}}); },
                (dir / "missing.lock").string());
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{"puppet lock file not found",
                                                    "remote echo lock file not found @ web01.c1", "result"}));
  EXPECT_EQ(r.records[0]["level"], "DEBUG");
  EXPECT_EQ(r.records.back()["running"], 0);

  // A path below a regular file fails with "not a directory" instead of "no such file", which
  // reaches the branch for other errors. The answer is still that no agent is running.
  r = WithAgent(dir, [](Service& s) { logger::Info("result", {{"running", s.IsAgentRunning() ? 1 : 0}}); },
                (lock / "below-a-file").string());
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{"error checking lock file",
                                                    "remote echo error checking lock file @ web01.c1",
                                                    "result"}));
  EXPECT_NE(r.records[0]["error"].get<std::string>().find("not a directory"), std::string::npos);
  EXPECT_EQ(r.records.back()["running"], 0);
}

// The lock is empty, so it names no process and cannot be stale. With a timeout of 0 the deadline
// has passed by the time it is first compared, so the wait ends without sleeping.
TEST(PuppetServiceTest, WaitGivesUpAtTheFirstCheckAfterTheDeadline) {
  auto dir = FakePuppet("stuck", 0);
  std::ofstream(dir / "run.lock") << "";
  auto r = WithAgent(dir, [](Service& s) { s.WaitForAgent(0); }, (dir / "run.lock").string());
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{"puppet still running, aborting wait"}));
  EXPECT_EQ(r.records[0]["level"], "WARN");
}

TEST(PuppetServiceTest, StaleLockIsNotWaitedFor) {
  auto dir = FakePuppet("stale", 0);
  fs::path lock = dir / "run.lock";
  // A process that has ended, and one that is not an agent (this test), left their ids.
  pid_t gone = ::fork();
  // The child is reaped right after it exits, so its /proc entry is gone by the time the id is
  // looked up.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::string text;
    bool stale;
  } cases[] = {
      {std::to_string(gone) + "\n", true},
      {std::to_string(::getpid()), true},
      {"", false},                      // no process id: waited for
      {"12ab\n", false},
      {"-1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(lock) << c.text;
    auto start = std::chrono::steady_clock::now();
    auto r = WithAgent(dir, [](Service& s) { s.WaitForAgent(0); }, lock.string());
    // One sleep of the 5 second interval would break this limit, so each case must be settled at
    // the first check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0]["level"], "WARN");
    if (c.stale) {
      EXPECT_EQ(r.Messages(), std::vector<std::string>{"puppet lock file is stale, not waiting"});
      EXPECT_EQ(r.records[0]["path"], lock.string());
      EXPECT_EQ(r.records[0]["pid"], std::stol(c.text));
    } else {
      EXPECT_EQ(r.Messages(), std::vector<std::string>{"puppet still running, aborting wait"});
    }
  }

  // A process whose command line names puppet holds the lock: an agent run in progress.
  pid_t running = ::fork();
  if (running == 0) {
    ::execl("/bin/sleep", "puppet agent: applying configuration", "30", nullptr);
    ::_exit(127);
  }
  // Until exec takes effect the child still shows this test's command line and would be judged
  // stale. The loop allows about 2 seconds, 100 tries of 20 ms.
  for (int i = 0; i < 100; ++i) {  // until it has become the "agent"
    std::ifstream cmdline("/proc/" + std::to_string(running) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    if (text.find("puppet") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ofstream(lock) << running << "\n";
  // Built in this process, since StaleLockPid logs nothing and its result can be compared
  // directly.
  Service service(nullptr, std::make_shared<RecordingLogger>(), "web01.c1", lock.string());
  // Not a fatal assertion, so that the sleeping process is still killed below when it fails.
  EXPECT_EQ(service.StaleLockPid(), std::nullopt);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  // The lock's text has not changed; the end of the process alone makes it stale.
  EXPECT_EQ(service.StaleLockPid(), std::optional<long>(running));
}

TEST(PuppetServiceTest, WaitEndsAtTheFirstCheckAfterTheLockDisappears) {
  auto dir = FakePuppet("wait", 0);
  fs::path lock = dir / "run.lock";
  std::ofstream(lock) << "";
  // The removal at 2 seconds falls between the first check, at 0, and the second, at 5. The second
  // check finds the lock gone; a third would come at about 10, which the upper limit rules out.
  // The first check logs nothing, as the lock is there.
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fs::remove(lock);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = WithAgent(dir, [](Service& s) { s.WaitForAgent(600); }, lock.string());
  auto took = std::chrono::steady_clock::now() - start;
  remover.join();
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{"puppet lock file not found",
                                                    "remote echo lock file not found @ web01.c1"}));
  EXPECT_GE(took, std::chrono::seconds(5));  // the second check, one interval after the first
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace puppet
