#include "cmd/tavrin-system-update/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/child.h"
#include "testing/scratch.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;

// Spelled out again here because the macro in update.cc is private to that file; changing the
// options there fails Dispatch until this copy follows.
#define KEEP_CONFFILES "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"

// A directory of fake package tools. Each tool appends "<name> <args> DEBIAN_FRONTEND=<value>" to
// calls.log, prints "<name> output", and exits with the status scripted for its first argument; a
// negative one is a signal the tool is ended by.
class FakeTools {
 public:
  explicit FakeTools(const std::string& name, std::map<std::string, int> exits = {}) {
    dir_ = fs::path(testutil::ProcessTempDir()) / ("tools_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* tool : {"apt-get", "zypper", "yum"}) {
      std::string script = "#!/bin/sh\necho \"" + std::string(tool) +
                           " $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND-unset}\" >> " +
                           (dir_ / "calls.log").string() + "\necho \"" + tool + " output $1\"\n";
      for (const auto& [key, code] : exits) {
        auto space = key.find(' ');
        if (key.substr(0, space) != tool) continue;
        script +=
            "[ \"$1\" = \"" + key.substr(space + 1) + "\" ] && " +
            (code < 0 ? "kill -" + std::to_string(-code) + " $$" : "exit " + std::to_string(code)) +
            "\n";
      }
      script += "exit 0\n";
      auto path = dir_ / tool;
      std::ofstream(path) << script;
      fs::permissions(path, fs::perms::owner_all);
    }
  }
  void Remove(const std::string& tool) { fs::remove(dir_ / tool); }
  std::string dir() const { return dir_.string(); }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path dir_;
};

// The returned status leaves the child as a last "result" record, so records.back()["error"] is
// what UpdateSystem gave back. DEBIAN_FRONTEND is cleared first so that a value seen by a tool can
// only come from the code under test.
testutil::ChildResult Update(const FakeTools& tools, const std::string& distribution) {
  return testutil::RunInChild([&] {
    setenv("PATH", tools.dir().c_str(), 1);
    unsetenv("DEBIAN_FRONTEND");
    auto err = UpdateSystem(distribution);
    logger::Info("result", {{"error", err ? err->Text() : "<none>"}});
  });
}

// "Debian" shows that the id is compared case-sensitively; like the empty id, it starts no command
// and still gives no error.
TEST(UpdateSystemTest, Dispatch) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  } cases[] = {
      {"debian",
       {"apt-get update DEBIAN_FRONTEND=noninteractive",
        "apt-get --with-new-pkgs upgrade -y " KEEP_CONFFILES " DEBIAN_FRONTEND=noninteractive",
        "apt-get autoremove -y " KEEP_CONFFILES " DEBIAN_FRONTEND=noninteractive"}},
      {"ubuntu",
       {"apt-get update DEBIAN_FRONTEND=noninteractive",
        "apt-get --with-new-pkgs upgrade -y " KEEP_CONFFILES " DEBIAN_FRONTEND=noninteractive",
        "apt-get autoremove -y " KEEP_CONFFILES " DEBIAN_FRONTEND=noninteractive"}},
      {"sles", {"zypper refresh DEBIAN_FRONTEND=unset", "zypper update -y DEBIAN_FRONTEND=unset"}},
      {"rhel", {"yum repolist DEBIAN_FRONTEND=unset", "yum update -y DEBIAN_FRONTEND=unset"}},
      {"centos", {"yum repolist DEBIAN_FRONTEND=unset", "yum update -y DEBIAN_FRONTEND=unset"}},
      {"Debian", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeTools tools("dispatch");
    auto r = Update(tools, c.id);
    EXPECT_EQ(tools.Calls(), c.calls);
    EXPECT_EQ(r.records.back()["error"], "<none>");
    if (c.calls.empty()) {
      EXPECT_EQ(r.Messages(), (std::vector<std::string>{"unknown distribution", "result"}));
      EXPECT_EQ(r.records[0]["level"], "ERROR");
    } else {
      // For debian and ubuntu this also needs the machine's own dpkg database to be sound, as a
      // repair would add a record.
      EXPECT_EQ(r.Messages().size(), 2u);  // the start record only
      // Only the upgrade's output reaches standard output.
      EXPECT_EQ(r.out, tools.Calls()[1].substr(0, tools.Calls()[1].find(' ')) + " output " +
                           (c.id == "debian" || c.id == "ubuntu" ? "--with-new-pkgs" : "update") +
                           "\n");
    }
  }
}

TEST(UpdateSystemTest, FailingRefreshDoesNotStopTheUpgrade) {
  FakeTools tools("refresh", {{"apt-get update", 100}});
  auto r = Update(tools, "debian");
  EXPECT_EQ(r.Messages(),
            (std::vector<std::string>{"running apt update/upgrade/autoremove",
                                      "failed to update all repositories", "result"}));
  EXPECT_EQ(r.records[1]["error"], "exit status 100");
  EXPECT_EQ(tools.Calls().size(), 3u);
  EXPECT_EQ(r.records.back()["error"], "<none>");
}

TEST(UpdateSystemTest, FailingUpgrades) {
  // A non-zero exit status, and an end without one (the OOM killer, a crash), fail the upgrade
  // alike.
  struct Case {
    std::string id, tool;
    int status;  // negative: the signal that ends the upgrade
    std::vector<std::string> records;
    std::string error;
    size_t calls;
    std::string outcome = "";  // the upgrade failure record's error; "exit status N" when empty
  } cases[] = {
      {"debian",
       "apt-get --with-new-pkgs",
       100,
       {"running apt update/upgrade/autoremove", "failed to upgrade all packages",
        "exiting, apt update failed"},
       " apt-get update and upgrade failed: exit status 100",
       2},
      {"sles",
       "zypper update",
       103,
       {"running zypper refresh/update", "failed to update all repositories",
        "exiting, suse update failed"},
       "suse update failed: exit status 103",
       2},
      {"centos",
       "yum update",
       1,
       {"running yum repolist/update", "failed to update all packages",
        "exiting, yum update failed"},
       "yum update failed: exit status 1",
       2},
      {"debian",
       "apt-get --with-new-pkgs",
       -SIGKILL,
       {"running apt update/upgrade/autoremove", "failed to upgrade all packages",
        "exiting, apt update failed"},
       " apt-get update and upgrade failed: signal: killed",
       2,
       "signal: killed"},
      {"sles",
       "zypper update",
       -SIGSEGV,
       {"running zypper refresh/update", "failed to update all repositories",
        "exiting, suse update failed"},
       "suse update failed: signal: segmentation fault",
       2,
       "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeTools tools("upgrade", {{c.tool, c.status}});
    auto r = Update(tools, c.id);
    auto want = c.records;
    want.push_back("result");
    EXPECT_EQ(r.Messages(), want);
    EXPECT_EQ(r.records[1]["error"],
              c.outcome.empty() ? "exit status " + std::to_string(c.status) : c.outcome);
    EXPECT_EQ(r.records.back()["error"], c.error);
    EXPECT_EQ(tools.Calls().size(), c.calls);  // no autoremove after a failed upgrade
  }
}

TEST(UpdateSystemTest, MissingUpgradeToolFailsTheUpgrade) {
  FakeTools tools("missing");
  tools.Remove("apt-get");
  auto r = Update(tools, "debian");
  const std::string startError = "exec: \"apt-get\": executable file not found in $PATH";
  EXPECT_EQ(r.Messages(),
            (std::vector<std::string>{
                "running apt update/upgrade/autoremove", "failed to update all repositories",
                "failed to upgrade all packages", "exiting, apt update failed", "result"}));
  EXPECT_EQ(r.records[2]["error"], startError);
  EXPECT_EQ(r.out, startError + "\n");  // the start error is the upgrade's output
  EXPECT_EQ(r.records.back()["error"], " apt-get update and upgrade failed: " + startError);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{});  // no autoremove either
}

TEST(UpdateSystemTest, LastLinesOfTheToolsOutput) {
  struct Case {
    std::string text;
    size_t lines;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"one\n", 3, "one"},
      {"a\nb\nc\nd\n", 2, "c\nd"},
      {"a\nb\nc\nd", 2, "c\nd"},
      {"a\nb\n\n", 5, "a\nb"},
      {"\nx\n", 5, "\nx"},
      {"a\r\nb\r\n", 1, "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastLines(c.text, c.lines), c.want) << c.text;
}

TEST(UpdateSystemTest, RemovalFailureIsLoggedOnly) {
  FakeTools tools("autoremove", {{"apt-get autoremove", 1}});
  auto r = Update(tools, "ubuntu");
  EXPECT_EQ(r.Messages(),
            (std::vector<std::string>{"running apt update/upgrade/autoremove",
                                      "failed to remove unused dependencies", "result"}));
  EXPECT_EQ(r.records.back()["error"], "<none>");
}

TEST(UpdateSystemTest, InterruptedDpkgIsAJournalWithoutARunningDpkg) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;  // names under updates/; "-" for no directory at all
    bool locked;                       // another process holds dpkg's lock
    bool interrupted;
  } cases[] = {
      {"no directory", {"-"}, false, false},
      {"empty", {}, false, false},
      {"temporary file only", {"tmp.i"}, false, false},
      {"journal entry", {"0000"}, false, true},
      {"journal entry beside a temporary file", {"tmp.i", "0007"}, false, true},
      {"digits and letters", {"0001a", "a0001"}, false, false},
      {"journal of a dpkg that is running", {"0000"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = fs::path(testutil::ProcessTempDir()) / "dpkg_db";
    fs::remove_all(db);
    fs::create_directories(db);
    std::ofstream(db / "lock").flush();
    if (c.entries != std::vector<std::string>{"-"}) {
      fs::create_directories(db / "updates");
      for (const auto& e : c.entries) std::ofstream(db / "updates" / e) << "Package: x\n";
    }
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = -1;
    if (c.locked) {
      holder = ::fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {  // holds the lock as dpkg does until told to let go
        int fd = ::open((db / "lock").c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ::close(release[1]);  // so that the parent's close ends the read below
        char byte = ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
      }
      char byte = 0;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ASSERT_EQ(byte, 'y');
    }
    EXPECT_EQ(DpkgInterrupted(db.string()), c.interrupted);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    if (holder > 0) ::waitpid(holder, nullptr, 0);
  }
}

}  // namespace
}  // namespace cmd
