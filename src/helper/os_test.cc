/*
 * Tests the host checks and package commands by running them in child processes, because many of
 * them change the environment or end the process. The parent prepares files in a temporary
 * directory, and the child sets variables, calls the function and prints what it returned. The
 * parent then compares exit status, standard output and the parsed log records with a table row.
 * CommandsTest adds small shell scripts in place of real package tools, which log their calls to a
 * file so that order and arguments can be checked too.
 */
#include "helper/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/child.h"

namespace helper {
namespace {

namespace fs = std::filesystem;

// Writes `text` to standard output, where the parent reads it from the child's result.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// An empty optional removes the variable and an empty string sets it to empty text. The tables use
// both, since the code under test tells them apart.
void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// The record's members after "time", "level", "source" and "msg", as key=value text.
std::string AttrsOf(const nlohmann::ordered_json& record) {
  std::string out;
  for (const auto& [key, value] : record.items()) {
    // These members are in the records whatever the attributes, and the time and source vary from
    // run to run, so tests compare only what is left.
    if (key == "time" || key == "level" || key == "source" || key == "msg") continue;
    // Strings are taken without their JSON quotes and other values as JSON text, so {"error":"x"}
    // gives "error=x". Further members follow after a blank, in the order they were written.
    out += (out.empty() ? "" : " ") + key + "=" +
           (value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "os_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode changes and before a child reads or executes the file. An existing file is
    // truncated, which lets a loop reuse one name.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Has no trailing slash; callers add "/" themselves.
  std::string dir_;
};

// Checks every profile field for the known ids. The rows without a profile show that matching is
// exact: "Ubuntu", "debian " and " rhel" are unknown, with neither case folding nor trimming.
TEST(DistributionProfileTest, Table) {
  const CertificateManagerCommands yum{"yum repolist", "rpm -q ca-certificates openssl",
                                       "yum install -y ca-certificates openssl"};
  const CertificateManagerCommands zypper{
      "zypper refresh",
      "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
      "zypper install -y ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla"};
  const CertificateManagerCommands apt{"apt update", "dpkg-query -W ca-certificates openssl",
                                       "apt install -y ca-certificates", true};
  struct Case {
    std::string id;
    std::optional<CertificateManagerCommands> want;
  } cases[] = {
      {"rhel", yum},   {"centos", yum}, {"sles", zypper}, {"debian", apt},
      {"ubuntu", apt}, {"Ubuntu", {}},  {"DEBIAN", {}},   {"", {}},
      {"debian ", {}}, {" rhel", {}},   {"fedora", {}},   {"opensuse-leap", {}},
  };
  for (const auto& c : cases) {
    auto got = CommandsForDistribution(c.id);
    if (c.want) {
      // Asserted rather than expected, because the lines below dereference the result.
      ASSERT_TRUE(got.has_value()) << c.id;
      EXPECT_EQ(got->updateRepoListCmd, c.want->updateRepoListCmd) << c.id;
      EXPECT_EQ(got->checkCACertificatesCmd, c.want->checkCACertificatesCmd) << c.id;
      EXPECT_EQ(got->installCACertificatesCmd, c.want->installCACertificatesCmd) << c.id;
      EXPECT_EQ(got->noninteractiveFrontend, c.want->noninteractiveFrontend) << c.id;
    } else {
      ASSERT_FALSE(got.has_value()) << c.id;
      EXPECT_EQ(got.error().Text(), "failed determining the os distribution: unknown distribution");
      // The wrapped error must keep its inner error reachable as the cause, besides including its
      // text in the message.
      ASSERT_NE(got.error().Cause(), nullptr);
      EXPECT_EQ(got.error().Cause()->Text(), "unknown distribution");
    }
  }
}

// Both public entry points must read ID and agree, so the child prints their results joined by
// "|": for sles, "zypper refresh|zypper refresh". Unset and empty ID give the same error.
TEST(DistributionProfileTest, IsSupportedOSReadsID) {
  struct Case {
    std::optional<std::string> id;
    std::string want;
  } cases[] = {
      {"sles", "zypper refresh"},
      {"centos", "yum repolist"},
      {std::nullopt, "failed determining the os distribution: unknown distribution"},
      {"", "failed determining the os distribution: unknown distribution"},
  };
  for (const auto& c : cases) {
    auto result = testutil::RunInChild([&] {
      // Set inside the child, so the test process keeps its own ID and no row affects the next.
      SetOrUnset("ID", c.id);
      auto a = IsSupportedOS();
      auto b = getCommandsForInstallingCACertificates();
      Print(a ? a->updateRepoListCmd : a.error().Text());
      Print(b ? "|" + b->updateRepoListCmd : "|" + b.error().Text());
    });
    EXPECT_EQ(result.out, c.want + "|" + c.want) << c.id.value_or("<unset>");
  }
}

// Covers a file that can't be opened and two that can't be parsed. Each has to end the process
// with status 1 and exactly one error record.
TEST_F(HostTest, LoadOSReleaseEnvFailuresEndTheProcess) {
  struct Case {
    std::string name;
    std::string path;
    std::string wantError;
  } cases[] = {
      {"missing file", dir_ + "/os-release",
       "open " + dir_ + "/os-release: no such file or directory"},
      {"line without separator", Write("bad", "NAME=\"X\"\nID\nVERSION_ID=1\n"),
       R"(unexpected character "\n" in variable name near "ID\nVERSION_ID=1\n")"},
      {"unterminated quote", Write("quote", "ID=\"debian\nNAME=x\n"),
       "unterminated quoted value \"debian"},
  };
  for (const auto& c : cases) {
    auto result = testutil::RunInChild([&] {
      ::unsetenv("NAME");
      LoadOSReleaseEnv(c.path);
      // Reached only if the loader comes back, so the empty output expected below proves that it
      // did not.
      Print("returned");
    });
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    // Asserted so that records[0] is not read from an empty list.
    ASSERT_EQ(result.records.size(), 1u) << c.name;
    EXPECT_EQ(result.records[0]["level"], "ERROR");
    EXPECT_EQ(result.records[0]["msg"], "error loading .env file");
    EXPECT_EQ(AttrsOf(result.records[0]), "error=" + c.wantError) << c.name;
  }
}

// Follows a file's values through the environment to the chosen profile. In the first row the
// inherited ID "debian" beats the file's "ubuntu", NAME comes from the file, and PRETTY_NAME
// expands to "Ubuntu 22", so the output is "debian|Ubuntu|Ubuntu 22|apt update".
TEST_F(HostTest, LoadOSReleaseEnvThenProfile) {
  struct Case {
    std::string name;
    std::string osRelease;
    // What the child inherits before loading. Empty text counts as present, so the file does not
    // replace it, and an empty ID then leads to the unknown distribution error. In the SLES row
    // $NAME expands to nothing, giving " 15": references see names from the file, not from the
    // environment.
    std::optional<std::string> envID, envName;
    std::string want;  // "ID|NAME|PRETTY_NAME|profile"
  } cases[] = {
      {"inherited ID wins over the file", "NAME=\"Ubuntu\"\nID=ubuntu\nPRETTY_NAME=\"$NAME 22\"\n",
       "debian", std::nullopt, "debian|Ubuntu|Ubuntu 22|apt update"},
      {"empty inherited values stay", "NAME=Debian\nID=debian\n", "", "",
       "||<unset>|failed determining the os distribution: unknown distribution"},
      {"quoted rhel", "ID=\"rhel\"\nNAME=\"Red Hat\"\n", std::nullopt, std::nullopt,
       "rhel|Red Hat|<unset>|yum repolist"},
      {"quoted value keeps its trailing blank", "ID=\"rhel \"\nNAME=R\n", std::nullopt,
       std::nullopt,
       "rhel |R|<unset>|failed determining the os distribution: unknown distribution"},
      {"unquoted value is trimmed", "ID=rhel \nNAME=R\n", std::nullopt, std::nullopt,
       "rhel|R|<unset>|yum repolist"},
      {"reference to a name only in the environment", "ID=sles\nPRETTY_NAME=\"$NAME 15\"\n",
       std::nullopt, "SLES", "sles|SLES| 15|zypper refresh"},
      {"export, comments and CRLF", "# os\r\nexport ID='centos'  \r\nNAME=CentOS # c\r\n",
       std::nullopt, std::nullopt, "centos|CentOS|<unset>|yum repolist"},
  };
  for (const auto& c : cases) {
    // Rewritten for each row under the same name; the previous child has already finished with it.
    std::string path = Write("os-release", c.osRelease);
    auto result = testutil::RunInChild([&] {
      SetOrUnset("ID", c.envID);
      SetOrUnset("NAME", c.envName);
      ::unsetenv("PRETTY_NAME");
      LoadOSReleaseEnv(path);
      std::string out;
      for (const char* name : {"ID", "NAME", "PRETTY_NAME"}) {
        // Unset is printed as "<unset>" so that it can't be mistaken for a variable that is set
        // but empty.
        const char* v = std::getenv(name);
        out += std::string(v == nullptr ? "<unset>" : v) + "|";
      }
      auto profile = IsSupportedOS();
      Print(out + (profile ? profile->updateRepoListCmd : profile.error().Text()));
    });
    EXPECT_EQ(result.status, 0) << c.name;
    // A successful load must be silent as well as return.
    EXPECT_TRUE(result.records.empty()) << c.name;
    EXPECT_EQ(result.out, c.want) << c.name;
  }
}

// The passwd entry decides when there is one: uid 0 passes with USER=alice and uid 1000 fails with
// USER=root. Without an entry the name comes from USER, and HOME must be set too, which is why uid
// 4242 passes with USER=root and HOME=/root but fails once HOME is gone.
TEST_F(HostTest, RequireRootUser) {
  const std::string passwd = Write("passwd",
                                   "root:x:0:0:root:/root:/bin/bash\n"
                                   "alice:x:1000:1000::/home/alice:/bin/sh\n");
  // Maps uid 0 to another name, to show that the check compares names and not the number.
  const std::string renamed = Write("passwd-toor", "toor:x:0:0::/root:/bin/sh\n");
  struct Case {
    std::string name;
    std::string path;
    uid_t uid;
    std::optional<std::string> user, home;
    int wantStatus;
    // A lookup error has no attributes, so its expected text ends with a bare "|".
    std::string wantRecord;  // "msg|attrs", empty when none
  } cases[] = {
      {"root entry", passwd, 0, "alice", "/home/alice", 0, ""},
      {"other user", passwd, 1000, "root", "/root", 1,
       "exiting, script needs to be run as root user,|current_user=alice"},
      {"uid 0 under another name", renamed, 0, "root", "/root", 1,
       "exiting, script needs to be run as root user,|current_user=toor"},
      {"no entry, USER=root and HOME set", passwd, 4242, "root", "/root", 0, ""},
      {"no entry, USER=alice", passwd, 4242, "alice", "/home/alice", 1,
       "exiting, script needs to be run as root user,|current_user=alice"},
      {"no entry, HOME unset", passwd, 4242, "root", std::nullopt, 1,
       "user: unable to find user for uid 4242: $HOME is not set|"},
      {"unreadable file, USER unset", dir_ + "/none", 0, std::nullopt, "/root", 1,
       "user: unable to find user for uid 0: $USER is not set|"},
  };
  for (const auto& c : cases) {
    auto result = testutil::RunInChild([&] {
      // Both are set on every row, even where the passwd entry should win, so that a wrong
      // precedence would show up as a changed result.
      SetOrUnset("USER", c.user);
      SetOrUnset("HOME", c.home);
      RequireRootUser(c.path, c.uid);
      Print("returned");
    });
    EXPECT_EQ(result.status, c.wantStatus) << c.name;
    EXPECT_EQ(result.out, c.wantStatus == 0 ? "returned" : "") << c.name;
    if (c.wantRecord.empty()) {
      EXPECT_TRUE(result.records.empty()) << c.name;
      // A passing row has no record to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_EQ(result.records.size(), 1u) << c.name;
    EXPECT_EQ(result.records[0]["level"], "ERROR") << c.name;
    EXPECT_EQ(result.records[0]["msg"].get<std::string>() + "|" + AttrsOf(result.records[0]),
              c.wantRecord)
        << c.name;
  }
}

// Empty values pass, since only presence is checked. With both certificate variables missing only
// PUPPETCERT is named, because the process ends at the first one.
TEST(RequireEnvTest, PuppetAndOSName) {
  using Env = std::optional<std::string>;
  struct Case {
    Env cert, key, name;
    std::string want;  // the one record's message, or "" when all checks pass
  } cases[] = {
      {"/c.pem", "/k.pem", "Debian", ""},
      {"", "", "", ""},
      {std::nullopt, std::nullopt, "Debian", "PUPPETCERT env variable not set"},
      {std::nullopt, "/k.pem", "Debian", "PUPPETCERT env variable not set"},
      {"/c.pem", std::nullopt, "Debian", "PUPPETPRIVKEY env variable not set"},
      {"/c.pem", "/k.pem", std::nullopt, "NAME env variable not set"},
  };
  for (const auto& c : cases) {
    auto result = testutil::RunInChild([&] {
      SetOrUnset("PUPPETCERT", c.cert);
      SetOrUnset("PUPPETPRIVKEY", c.key);
      SetOrUnset("NAME", c.name);
      // Called in this order, so the NAME message can appear only when both certificate variables
      // are set.
      RequirePuppetEnv();
      RequireOSNameEnv();
      Print("returned");
    });
    // A passing row wants an empty message, which would leave its failure output unlabelled.
    const std::string label = c.want.empty() ? "pass" : c.want;
    if (c.want.empty()) {
      EXPECT_EQ(result.status, 0) << label;
      EXPECT_EQ(result.out, "returned") << label;
      EXPECT_TRUE(result.records.empty()) << label;
      continue;
    }
    EXPECT_EQ(result.status, 1) << label;
    EXPECT_EQ(result.out, "") << label;
    ASSERT_EQ(result.records.size(), 1u) << label;
    EXPECT_EQ(result.records[0]["level"], "ERROR");
    EXPECT_EQ(result.records[0]["msg"], c.want);
    EXPECT_EQ(AttrsOf(result.records[0]), "") << label;
  }
}

// Package-tool commands run as scripts in a private directory that is the whole PATH; each script
// appends its name and arguments to the file "calls" and prints some output.
class CommandsTest : public HostTest {
 protected:
  // The base setup has to run first, because Script writes into dir_.
  void SetUp() override {
    HostTest::SetUp();
    Script("check-ok", "exit 0");
    Script("check-missing", "exit 1");
    // $$ is the script's own process id, so the run ends by a signal and not by an exit status.
    Script("check-killed", "kill -KILL $$");
    Script("install", "exit 0");
    Script("install-fails", "exit 100");
    Script("refresh", "exit 0");
    // Writes to standard error as well, so a failing tool with diagnostics is covered.
    Script("refresh-fails", "echo 'E: failure' >&2; exit 3");
  }

  // The call is logged before the body runs, so scripts that fail or kill themselves still leave a
  // line. The name and "$*" are joined by a blank that stays without arguments: a plain "refresh"
  // logs "refresh " with a trailing blank.
  void Script(const std::string& name, const std::string& body) {
    Write(name,
          "#!/bin/sh\necho \"" + name + " $*\" >> '" + dir_ + "/calls'\necho output of " + name +
              "\n" + body + "\n",
          0755);
  }

  // A missing file reads as empty text, which is how the tests express that no script ran.
  std::string Calls() {
    std::ifstream in(dir_ + "/calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs `fn` in a child whose PATH is the script directory (then the system's, for "true" and
  // "false"), and checks that no command output reached standard output.
  testutil::ChildResult Run(const std::function<std::string()>& fn) {
    auto result = testutil::RunInChild([&] {
      ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
      Print(fn());
    });
    // The functions under test report failure through their result, so the child itself must
    // finish normally even in rows where the command fails.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("output of"), std::string::npos) << result.out;
    return result;
  }

  // Gives the absence of an error a visible form that the child can print.
  static std::string Text(const platform::Status& s) { return s ? s->Text() : "<none>"; }
};

// Covers exit status 0, exit status 1, death by signal and two ways of failing to start. The last
// two differ in their error text because a name without a slash is searched in PATH, while dir_ +
// "/absent" is executed directly.
TEST_F(CommandsTest, IsCaCertificateInstalled) {
  struct Case {
    std::string cmd;
    bool want;
    std::string wantError;  // the record's "error", empty when no record
  } cases[] = {
      {"true", true, ""},
      {"check-ok ca-certificates openssl", true, ""},
      {"false", false, "exit status 1"},
      {"check-missing ca-certificates", false, "exit status 1"},
      {"check-killed", true, "signal: killed"},
      {"no-such-check -q", true, R"(exec: "no-such-check": executable file not found in $PATH)"},
      {dir_ + "/absent -q", true, "fork/exec " + dir_ + "/absent: no such file or directory"},
  };
  for (const auto& c : cases) {
    // The lambda gives text because Run prints whatever it returns; the child's output is the only
    // way back for the result.
    auto result = Run([&] { return IsCaCertificateInstalled(c.cmd) ? "true" : "false"; });
    EXPECT_EQ(result.out, c.want ? "true" : "false") << c.cmd;
    if (c.wantError.empty()) {
      EXPECT_TRUE(result.records.empty()) << c.cmd;
      continue;
    }
    ASSERT_EQ(result.records.size(), 1u) << c.cmd;
    EXPECT_EQ(result.records[0]["level"], "ERROR");
    EXPECT_EQ(result.records[0]["msg"], "failed to determine if ca-certificates is installed");
    EXPECT_EQ(AttrsOf(result.records[0]), "error=" + c.wantError) << c.cmd;
  }
}

// The messages come from the check alone, since an install error is returned and not logged. With
// "check-missing a" and "install-fails -y x" the status is "exit status 100", one message is
// logged, and the calls show the check before the install.
TEST_F(CommandsTest, CheckAndInstallCaCertificates) {
  struct Case {
    // Full command lines, whose first word is the script or, in some rows, a name that does not
    // exist.
    std::string check, install;
    std::string wantStatus;
    std::vector<std::string> wantMessages;
    std::string wantCalls;
  } cases[] = {
      {"check-ok a b", "install -y ca-certificates", "<none>", {}, "check-ok a b\n"},
      {"check-missing a b",
       "install -y ca-certificates",
       "<none>",
       {"failed to determine if ca-certificates is installed"},
       "check-missing a b\ninstall -y ca-certificates\n"},
      {"check-missing a",
       "install-fails -y x",
       "exit status 100",
       {"failed to determine if ca-certificates is installed"},
       "check-missing a\ninstall-fails -y x\n"},
      {"no-such-check a",
       "install -y ca-certificates",
       "<none>",
       {"failed to determine if ca-certificates is installed"},
       ""},
      {"check-missing a",
       "no-such-install -y",
       R"(exec: "no-such-install": executable file not found in $PATH)",
       {"failed to determine if ca-certificates is installed"},
       "check-missing a\n"},
  };
  for (const auto& c : cases) {
    // Scripts append to the log, so it is removed before each row; otherwise earlier calls would
    // be counted again.
    std::filesystem::remove(dir_ + "/calls");
    auto result = Run([&] {
      // The refresh command is filled in but must not run; it would appear in the calls if it did.
      // The noninteractive flag keeps its default.
      return Text(CheckAndInstallCaCertificates({"refresh", c.check, c.install}));
    });
    EXPECT_EQ(result.out, c.wantStatus) << c.check << " / " << c.install;
    EXPECT_EQ(result.Messages(), c.wantMessages) << c.check << " / " << c.install;
    EXPECT_EQ(Calls(), c.wantCalls) << c.check << " / " << c.install;
  }
}

// The run's error comes back as it is, and nothing is logged even on failure, unlike the
// certificate check. A tool that can't be found leaves the call log empty.
TEST_F(CommandsTest, UpdateRepositoryList) {
  struct Case {
    std::string cmd;
    std::string want;
    std::string wantCalls;
  } cases[] = {
      {"refresh", "<none>", "refresh \n"},
      {"refresh-fails --quiet", "exit status 3", "refresh-fails --quiet\n"},
      {"no-such-tool refresh", R"(exec: "no-such-tool": executable file not found in $PATH)", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ + "/calls");
    // Only the first command may run; the check and install names are real scripts, so running one
    // by mistake would be seen in the calls.
    auto result = Run([&] { return Text(UpdateRepositoryList({c.cmd, "check-ok", "install"})); });
    EXPECT_EQ(result.out, c.want) << c.cmd;
    EXPECT_TRUE(result.records.empty()) << c.cmd;
    EXPECT_EQ(Calls(), c.wantCalls) << c.cmd;
  }
}

}  // namespace
}  // namespace helper
