/*
 * Checks the run record by what comes out of it: JSON that must decode and encode again to the
 * same text, metrics text searched for exact sample lines, and files written to scratch folders
 * and read back. Tests of the record start from one filled-in sample and change single members,
 * while the file tests share a fixture that makes and removes a folder per test. Larger input sets
 * are tables whose empty error text means the input must be accepted. Error messages are mostly
 * compared word for word, so rewording one in the implementation means changing it here too.
 */
#include "helper/runstate/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace runstate {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// A failed upgrade with most members set. Members not assigned here keep their defaults, so a new
// member of LastRun goes through the round trip with a real value only once it is set here.
LastRun Full() {
  LastRun r;
  r.version = "1.4.13";
  r.bootId = "5d4f123f-aab8-4122-95c7-a5ed49eaacc8";
  r.started = sys_days{2026y / 12 / 16} + 23h + 27min;
  // 23:27:00 plus 95 seconds is 23:28:35 UTC, which is the 1797463715 that the textfile test
  // expects as the last run's timestamp.
  r.ended = r.started + 95s;
  r.outcome = "upgrade-failed";
  r.step = "upgrade";
  r.exitStatus = 0;
  r.upgradeExitStatus = 100;
  r.pendingUpdates = 12;
  r.runningKernel = "6.1.0-13-amd64";
  r.newestKernel = "6.1.0-20-amd64";
  r.rebootRequired = true;
  r.agentDisabled = true;
  r.agentReenabled = false;
  r.firstRun = sys_days{2026y / 1 / 2};
  r.lastSuccess = sys_days{2026y / 12 / 1} + 1h;
  r.lastReboot =
      LaunchedReboot{sys_days{2026y / 12 / 15} + 3h, "0b1d", "6.1.0-12-amd64", "6.1.0-13-amd64"};
  // Set directly, not derived: the boot ids above differ, yet the textfile is expected to report a
  // missed reboot, so it has to follow this flag.
  r.rebootMissed = true;
  return r;
}

TEST(LastRunStateTest, EncodedDocumentReadsBackTheSame) {
  for (const LastRun& r : {Full(), [] {
                             // Start and end stay at the epoch here, and Decode must still take
                             // them as present.
                             LastRun bare;  // every optional member null
                             bare.outcome = "window-closed";
                             return bare;
                           }()}) {
    std::string text = Encode(r);
    auto back = Decode(text);
    ASSERT_TRUE(back.has_value()) << back.error().Text() << "\n" << text;
    // LastRun has no equality operator, so the two encodings are compared instead. A member that
    // Encode leaves out would go unnoticed this way, which is why some members are looked up by
    // name below.
    EXPECT_EQ(Encode(*back), text);
  }
  std::string text = Encode(Full());
  EXPECT_NE(text.find("\"started\": \"2026-12-16T23:27:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"agent_reenabled\": false"), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_success\": \"2026-12-01T01:00:00Z\""), std::string::npos) << text;
  EXPECT_EQ(Decode(text)->lastReboot, Full().lastReboot);

  // Texts read from the node may hold bytes that are not UTF-8: the document is still written.
  LastRun odd = Full();
  // The byte 0xff never occurs in UTF-8, and 0xc3 in the next line opens a two-byte sequence that
  // the string ends before completing. Both the invalid and the cut-off form must leave a document
  // that Decode accepts.
  odd.runningKernel = "6.1.0-13-amd64\xff";
  odd.bootId = std::string("\xc3", 1);
  text = Encode(odd);
  auto back = Decode(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back->runningKernel, "6.1.0-13-amd64\xef\xbf\xbd");
  EXPECT_FALSE(Fact(odd).empty());
}

TEST(LastRunStateTest, DecodeRejectsWhatIsNotAStateItKnows) {
  // Valid times shared by the cases, so that a case fails for the member it is about and not for a
  // missing start or end.
  const std::string times = R"("started":"2026-12-16T00:00:00Z","ended":"2026-12-16T00:00:01Z")";
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {"", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"outcome":"updated"})", "no \"format\" member: not a state document"},
      {R"({"format":2,"outcome":"updated",)" + times + "}",
       "state format 2 is not known to this program (it reads format 1)"},
      {R"({"format":1,"outcome":7,)" + times + "}", "a member of the state has the wrong type"},
      {R"({"format":1,"outcome":"updated","started":"2026-12-16 00:00:00",)"
       R"("ended":"2026-12-16T00:00:01Z"})",
       "a member of the state has the wrong type"},
      {R"({"format":1,)" + times + "}", "the state names no outcome, start or end"},
      // Members of later programs are skipped; null is as good as missing.
      {R"({"format":1,"outcome":"updated","new_member":{"a":[1]},"pending_updates":null,)" + times +
           "}",
       ""},
  };
  // The case without a format also lacks both times, yet must report the format, so Decode has to
  // look at that before the other members. A time in the wrong form counts as a wrong type.
  for (const auto& c : cases) {
    auto got = Decode(c.text);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    } else {
      // ASSERT leaves the test at once, which keeps the next line from asking a decoded value for
      // its error.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    }
  }
}

TEST(LastRunStateTest, ParseTimeTakesOnlyTheWrittenForm) {
  EXPECT_EQ(ParseTime("2024-02-29T23:59:59Z"), sys_days{2024y / 2 / 29} + 23h + 59min + 59s);
  // Covers a leap day in a common year, hour 24, a missing Z, a numeric offset, a one-digit month
  // and a full-width first digit, which is several bytes long in UTF-8.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T00:00:00",
        "2026-12-16T00:00:00+01:00", "2026-1-16T00:00:00Z", "２026-12-16T00:00:00Z"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
}

TEST(LastRunStateTest, TextfileHasOneSamplePerOutcomeAndOmitsWhatIsUnknown) {
  std::string prom = Textfile(Full());
  EXPECT_NE(prom.find("tavrin_system_update_outcome{outcome=\"upgrade-failed\"} 1\n"),
            std::string::npos);
  // An outcome that did not occur is still written, with 0, so its series does not disappear
  // between runs.
  EXPECT_NE(prom.find("tavrin_system_update_outcome{outcome=\"updated\"} 0\n"), std::string::npos);
  EXPECT_NE(prom.find("tavrin_system_update_success 0\n"), std::string::npos);
  EXPECT_NE(prom.find("tavrin_system_update_reboot_required 1\n"), std::string::npos);
  // Follows from two members together: the agent was disabled and agentReenabled is false.
  EXPECT_NE(prom.find("tavrin_system_update_agent_left_disabled 1\n"), std::string::npos);
  EXPECT_NE(prom.find("tavrin_system_update_pending_updates 12\n"), std::string::npos);
  EXPECT_NE(prom.find("tavrin_system_update_reboot_missed 1\n"), std::string::npos);
  // A closed window is no success while a launched reboot did not happen.
  LastRun missed = Full();
  missed.outcome = "window-closed";
  EXPECT_NE(Textfile(missed).find("tavrin_system_update_success 0\n"), std::string::npos);
  missed.rebootMissed = false;
  EXPECT_NE(Textfile(missed).find("tavrin_system_update_success 1\n"), std::string::npos);
  EXPECT_NE(prom.find("tavrin_system_update_last_run_timestamp_seconds 1797463715\n"),
            std::string::npos)
      << prom;

  LastRun bare;
  bare.outcome = "window-closed";
  prom = Textfile(bare);
  // The names are searched for in the whole text, so a HELP or TYPE line for an unknown value must
  // be left out along with its sample.
  for (const char* absent : {"pending_updates", "reboot_required", "last_success"}) {
    EXPECT_EQ(prom.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(prom.find("tavrin_system_update_success 1\n"), std::string::npos);
  // Every line is a comment or "name[{labels}] value".
  std::istringstream lines(prom);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    // Exactly one space also rules out a label value containing a space and a trailing timestamp.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
  }
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder;
    // removing it first clears what an earlier process with the same id left behind.
    dir_ = fs::temp_directory_path() / ("tavrin-state-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Removing the contents needs write and search rights on the folder, so they are restored
    // first in case a test took them away.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a text
  // mismatch.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(AtomicWriteTest, ReplacesTheFileWithReadableModeAndLeavesNothingElse) {
  const fs::path state = dir_ / "state";  // made by the write
  // Under this umask a file created with 0644 would end up 0600, so the mode check below passes
  // only if the write sets the mode regardless of the umask.
  mode_t old = ::umask(077);
  ASSERT_EQ(WriteAtomically(state.string(), kFileName, "first\n"), std::nullopt);
  ASSERT_EQ(WriteAtomically(state.string(), kFileName, "second\n"), std::nullopt);
  ::umask(old);
  EXPECT_EQ(Read(state / kFileName), "second\n");
  EXPECT_EQ(fs::status(state / kFileName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // A single entry means the temporary file was renamed into place and not left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST_F(AtomicWriteTest, FailureKeepsTheOldFileAndNamesThePlace) {
  ASSERT_EQ(WriteAtomically(dir_.string(), kFileName, "old\n"), std::nullopt);
  // A name held by a folder cannot be replaced by a file.
  fs::create_directories(dir_ / "taken" / "x");
  auto err = WriteAtomically(dir_.string(), "taken", "new\n");
  ASSERT_TRUE(err.has_value());
  // The message has to name the final path, not the temporary file that was being renamed.
  EXPECT_TRUE(err->Text().starts_with("rename " + (dir_ / "taken").string() + ": ")) << err->Text();
  EXPECT_EQ(Read(dir_ / kFileName), "old\n");
  // The two entries are the old state file and "taken": the temporary file must be removed when
  // the rename fails.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  err = WriteAtomically("relative/dir", kFileName, "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "folder \"relative/dir\" is not an absolute path");
  // Only the last folder of a path may be created. Here "no" is missing as well, so the write
  // fails instead of building the whole chain.
  err = WriteAtomically((dir_ / "no" / "parent").string(), kFileName, "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "mkdir " + (dir_ / "no" / "parent").string() + ": no such file or directory");
}

TEST_F(AtomicWriteTest, OutputsAreListedOnceAndAnUnreadableListIsKept) {
  const std::string dir = dir_.string();
  ASSERT_EQ(RememberOutput(dir, "/var/lib/node-exporter/tavrin_system_update.prom"), std::nullopt);
  ASSERT_EQ(RememberOutput(dir, "/etc/facter/facts.d/tavrin_system_update.json"), std::nullopt);
  ASSERT_EQ(RememberOutput(dir, "/var/lib/node-exporter/tavrin_system_update.prom"), std::nullopt);
  // A path with a line break is left out of the list but still returns success.
  ASSERT_EQ(RememberOutput(dir, "/odd\nname/tavrin_system_update.json"), std::nullopt);
  const std::string text = Read(dir_ / kOutputsFileName);
  EXPECT_TRUE(text.starts_with("# Files that tavrin-system-update wrote")) << text;
  EXPECT_TRUE(text.ends_with("\n/var/lib/node-exporter/tavrin_system_update.prom\n"
                             "/etc/facter/facts.d/tavrin_system_update.json\n"))
      << text;
  // Three lines are the heading and two paths; the repeated path and the one with the line break
  // added nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;

  // A list that cannot be read (too large to be one) is not written over.
  std::ofstream(dir_ / kOutputsFileName) << std::string(kMaxFileBytes + 1, '#');
  // Treating an unreadable list as empty would drop the paths already in it, and the purge would
  // then leave those files behind.
  EXPECT_TRUE(RememberOutput(dir, "/new/tavrin_system_update.prom").has_value());
  EXPECT_EQ(fs::file_size(dir_ / kOutputsFileName), kMaxFileBytes + 1);
}

TEST(LastRunStateTest, ARebootDidNotTakeOnlyOnAnotherBootWithTheSameKernels) {
  const std::optional<LaunchedReboot> launched =
      LaunchedReboot{TimePoint{}, "boot-1", "6.1.0-13-amd64", "6.1.0-20-amd64"};
  struct Case {
    std::optional<LaunchedReboot> reboot;
    std::string bootId, running, newest;
    bool want;
  } cases[] = {
      {launched, "boot-2", "6.1.0-13-amd64", "6.1.0-20-amd64", true},
      {launched, "boot-1", "6.1.0-13-amd64", "6.1.0-20-amd64", false},  // it did not happen
      {launched, "", "6.1.0-13-amd64", "6.1.0-20-amd64", false},        // boot unknown
      {launched, "boot-2", "6.1.0-20-amd64", "6.1.0-20-amd64", false},  // it took
      {launched, "boot-2", "6.1.0-13-amd64", "6.1.0-21-amd64", false},  // a newer image
      {launched, "boot-2", "6.1.0-17-amd64", "6.1.0-20-amd64", false},  // another kernel runs
      {std::nullopt, "boot-2", "6.1.0-13-amd64", "6.1.0-20-amd64", false},
  };
  // The first row meets every condition, and each later row changes one input of it, so a failing
  // row points to the condition that broke.
  for (const auto& c : cases) {
    EXPECT_EQ(RebootNotTaken(c.reboot, c.bootId, c.running, c.newest), c.want)
        << c.bootId << " " << c.running << " " << c.newest;
  }
}

TEST(LastRunStateTest, FolderPathThatAnotherUserCanRedirectIsRefused) {
  // Every folder above the test's own must be root's and closed to others, which /tmp is not.
  const fs::path base = "/run/tavrin-folder-test-" + std::to_string(::getpid());
  std::error_code ec;
  // The overload with an error code does not throw, so a user without the rights to remove a
  // leftover still reaches the skip below.
  fs::remove_all(base, ec);
  if (::geteuid() != 0 || ::mkdir(base.c_str(), 0755) != 0) GTEST_SKIP() << "needs root and /run";
  constexpr uid_t kOther = 4242;
  // The mode is set by chmod after creation because the umask narrows what create_directories
  // makes: with 022, "open" would come out as 0755 and pass.
  auto dir = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    fs::create_directories(base / name);
    ::chmod((base / name).c_str(), mode);
    ::chown((base / name).c_str(), owner, 0);
  };
  // lchown changes the owner of the link itself, where chown would follow it and change the
  // target.
  auto link = [&](const std::string& name, const std::string& target, uid_t owner = 0) {
    fs::create_symlink(target, base / name);
    ::lchown((base / name).c_str(), owner, 0);
  };
  dir("root", 0755);
  dir("open", 0775);
  dir("theirs", 0755, kOther);
  // Owned by root, but uid 4242 owns the folder above and could rename it and put another in its
  // place, so the parent must cause the refusal.
  dir("theirs/inner", 0755);
  link("link-root", "root");
  link("link-theirs", "root", kOther);
  link("link-into-theirs", (base / "theirs" / "inner").string());
  // A relative target starts from the folder holding the link: up to /run, back down into the test
  // folder, past "." and on to a "sub" that does not exist yet, which passes.
  link("link-up", "../" + base.filename().string() + "/root/./sub");
  struct Case {
    std::string path;
    std::string error;  // empty: passes
  } cases[] = {
      {"root", ""},
      {"root/not-yet", ""},
      {"link-root", ""},
      {"link-root/not-yet", ""},
      {"link-up", ""},
      {"open", "bad ownership or modes for directory " + (base / "open").string() +
                   " (owner uid 0, mode 0775)"},
      {"theirs/inner", "bad ownership or modes for directory " + (base / "theirs").string() +
                           " (owner uid 4242, mode 0755)"},
      {"link-theirs", (base / "link-theirs").string() + " is a symbolic link owned by uid 4242"},
      {"link-into-theirs", "bad ownership or modes for directory " + (base / "theirs").string() +
                               " (owner uid 4242, mode 0755)"},
  };
  for (const auto& c : cases) {
    auto err = CheckFolderPath((base / c.path).string());
    // EXPECT carries on after a mismatch, so the folder under /run is still removed below.
    EXPECT_EQ(err ? err->Text() : "", c.error) << c.path;
  }
  fs::remove_all(base);
}

TEST(LastRunStateTest, DirectoryFollowsSystemdsStateDirectory) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, "/var/lib/tavrin-system-update"},
      {"/var/lib/tavrin-system-update", "/var/lib/tavrin-system-update"},
      {"/srv/state:/srv/other", "/srv/state"},
      {"relative", "/var/lib/tavrin-system-update"},
      {"", "/var/lib/tavrin-system-update"},
  };
  const char* saved = std::getenv("STATE_DIRECTORY");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv;
  // afterwards that pointer only tells whether the variable was set, which keeps unset apart from
  // empty.
  std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("STATE_DIRECTORY", c.env, 1);
    } else {
      ::unsetenv("STATE_DIRECTORY");
    }
    EXPECT_EQ(Directory(), c.want) << (c.env ? c.env : "(unset)");
  }
  if (saved) {
    ::setenv("STATE_DIRECTORY", keep.c_str(), 1);
  } else {
    ::unsetenv("STATE_DIRECTORY");
  }
}

}  // namespace
}  // namespace runstate
