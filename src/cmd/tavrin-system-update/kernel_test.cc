/*
 * Checks how the newest kernel image is chosen and when a node reboots for it, using table-driven
 * tests over scratch directories filled with empty image files. Code that logs runs inside
 * testutil::RunInChild, and its outcome comes back as a final "result" record, so message order
 * and returned errors are compared together. The version comparisons and the flavour split are
 * pure functions and are called directly. The reboot decisions run against a fake agent, a fake
 * file system list and shell scripts standing in for uname and reboot, found through a PATH that
 * holds nothing else.
 */
#include "cmd/tavrin-system-update/kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/child.h"
#include "testing/scratch.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;

// Returns an empty directory under the process's temporary directory. An earlier directory of the
// same name is deleted with its contents, so a loop that asks for the same name in every round
// starts without the files of the case before, and paths kept from an earlier round no longer
// point to anything.
fs::path Fresh(const std::string& name) {
  fs::path p = fs::path(testutil::ProcessTempDir()) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Writes an executable shell script. The stream is a temporary that closes at the end of its
// statement, so the text is on file before the permissions change and before the script can be
// run.
void Script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(InstalledKernelTest, PicksTheHighestVersion) {
  struct Case {
    std::vector<std::string> files;
    // Empty when no file counts as an installed kernel, which is a result and not an error.
    std::string want;
    // Selects the version order: "rhel", "centos" and "sles" use rpm's, other values that of "sort
    // -V".
    std::string distribution = "debian";
    // The running release whose flavour limits the choice; left empty, images of every flavour
    // compete, which is how a "+debug" image can win.
    std::string running = "";
  } cases[] = {
      {{"vmlinuz-5.10.0-9-amd64", "vmlinuz-5.10.0-10-amd64", "config-5.10.0-11-amd64"},
       "5.10.0-10-amd64"},
      {{"vmlinuz-6.1.0-13-amd64"}, "6.1.0-13-amd64"},
      {{"initrd.img-6.1.0-13-amd64"}, ""},
      {{}, ""},
      // Images kept or replaced by the package tools, editors and installkernel do not count.
      {{"vmlinuz-6.1.0-13-amd64", "vmlinuz-6.1.0-13-amd64.old", "vmlinuz-6.1.0-13-amd64.bak",
        "vmlinuz-6.1.0-13-amd64.dpkg-old", "vmlinuz-6.1.0-13-amd64.dpkg-new",
        "vmlinuz-6.1.0-13-amd64.rpmsave", "vmlinuz-6.1.0-13-amd64.rpmnew",
        "vmlinuz-6.1.0-13-amd64.orig", "vmlinuz-6.1.0-13-amd64~", "vmlinuz-6.1.0-13-amd64.old.1",
        "vmlinuz-6.1.0-13-amd64.efi.signed", "vmlinuz-6.1.0-13-amd64 copy", "vmlinuz-",
        "vmlinuz-old"},
       "6.1.0-13-amd64"},
      {{"vmlinuz-6.1.0-13-amd64.old"}, ""},
      {{"vmlinuz-5.14.0-70.13.1.el9_0.x86_64", "vmlinuz-5.14.0-362.8.1.el9_3.x86_64",
        "vmlinuz-5.14.0-362.8.1.el9_3.x86_64+debug", "vmlinuz-0-rescue-3f2a9c", ".vmlinuz-9.9.9"},
       "5.14.0-362.8.1.el9_3.x86_64+debug"},
      {{"vmlinuz-5.14.21-150500.55.39-default", "vmlinuz-5.14.21-150500.55.7-default"},
       "5.14.21-150500.55.39-default"},
      {{"vmlinuz-6.5.0-0.deb12.4-amd64", "vmlinuz-6.1.0-18-amd64", "vmlinuz-6.1.0-9-rt-amd64"},
       "6.5.0-0.deb12.4-amd64"},
      {{"vmlinuz-5.15.0-91-generic", "vmlinuz-5.15.0-101-generic"}, "5.15.0-101-generic", "ubuntu"},
      // The rpm distributions keep the release's first kernel beside its updates.
      {{"vmlinuz-4.18.0-513.el8.x86_64", "vmlinuz-4.18.0-513.5.1.el8_9.x86_64",
        "vmlinuz-4.18.0-513.9.1.el8_9.x86_64", "vmlinuz-0-rescue-3f2a9c"},
       "4.18.0-513.9.1.el8_9.x86_64",
       "rhel"},
      {{"vmlinuz-3.10.0-1160.el7.x86_64", "vmlinuz-3.10.0-1160.105.1.el7.x86_64"},
       "3.10.0-1160.105.1.el7.x86_64",
       "centos"},
      {{"vmlinuz-5.14.21-150500.55.39-default", "vmlinuz-5.14.21-150500.55.7-default",
        "vmlinuz-5.14.21-150500.53-default"},
       "5.14.21-150500.55.39-default",
       "sles"},
      // Given the running release, only images of its flavour count, unless it has none.
      {{"vmlinuz-5.14.0-362.8.1.el9_3.x86_64", "vmlinuz-5.14.0-362.8.1.el9_3.x86_64+debug",
        "vmlinuz-5.14.0-284.11.1.el9_2.x86_64+debug"},
       "5.14.0-362.8.1.el9_3.x86_64",
       "rhel",
       "5.14.0-284.11.1.el9_2.x86_64"},
      {{"vmlinuz-5.14.0-362.8.1.el9_3.x86_64", "vmlinuz-5.14.0-427.13.1.el9_4.x86_64+debug",
        "vmlinuz-5.14.0-284.11.1.el9_2.x86_64+debug"},
       "5.14.0-427.13.1.el9_4.x86_64+debug",
       "rhel",
       "5.14.0-284.11.1.el9_2.x86_64+debug"},
      {{"vmlinuz-6.1.0-13-amd64", "vmlinuz-6.1.0-13-rt-amd64", "vmlinuz-6.1.0-13-cloud-amd64"},
       "6.1.0-13-amd64",
       "debian",
       "6.1.0-12-amd64"},
      {{"vmlinuz-6.5.0-14-generic", "vmlinuz-6.5.0-14-lowlatency"},
       "6.5.0-14-generic",
       "ubuntu",
       "6.5.0-14-generic"},
      {{"vmlinuz-6.1.0-13-rt-amd64", "vmlinuz-6.1.0-12-cloud-amd64"},
       "6.1.0-13-rt-amd64",
       "debian",
       "6.1.0-13-amd64"},
      // Without a distribution id the order stays that of "sort -V".
      {{"vmlinuz-3.10.0-1160.el7.x86_64", "vmlinuz-3.10.0-1160.105.1.el7.x86_64"},
       "3.10.0-1160.el7.x86_64",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " on " + c.distribution);
    auto boot = Fresh("boot");
    // The images have no content, so the file names alone must decide the result.
    for (const auto& f : c.files) std::ofstream(boot / f) << "";
    // The return value is sent out as a log record, since r carries the records and output of the
    // run rather than the lambda's own variables.
    auto r = testutil::RunInChild([&] {
      auto k = getInstalledKernel(boot.string(), c.distribution, c.running);
      logger::Info("result", {{"text", k.text}, {"error", k.error ? k.error->Text() : "<none>"}});
    });
    // Exactly one record means the lookup itself logged nothing. The check must stop the test on
    // failure, because the lines below index the first record.
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0]["text"], c.want);
    EXPECT_EQ(r.records[0]["error"], "<none>");
    EXPECT_EQ(r.out, "");
  }
}

// A '+' takes precedence and its text may start with a digit, as in "+64k". Otherwise parts are
// taken from the end while they start with a letter: "6.5.0-0.deb12.4-amd64" yields "amd64" and
// stops at "0.deb12.4". In "5.14.0-362.8.1.el9_3.x86_64" the last '-' part starts with "362", so
// the flavour is empty, and the empty part after "6.6.1-" gives none either.
TEST(InstalledKernelTest, Flavours) {
  struct Case {
    std::string release, flavour;
  } cases[] = {
      {"6.1.0-13-amd64", "amd64"},
      {"6.1.0-13-cloud-amd64", "cloud-amd64"},
      {"6.1.0-9-rt-amd64", "rt-amd64"},
      {"6.5.0-0.deb12.4-amd64", "amd64"},
      {"6.5.0-14-generic", "generic"},
      {"5.15.0-1051-azure", "azure"},
      {"5.14.21-150500.55.39-default", "default"},
      {"5.14.0-362.8.1.el9_3.x86_64", ""},
      {"5.14.0-362.8.1.el9_3.x86_64+debug", "debug"},
      {"5.14.0-362.8.1.el9_3.aarch64+64k-debug", "64k-debug"},
      {"5.14.0-362.8.1.el9_3.aarch64+64k", "64k"},
      {"6.6.1", ""},
      {"6.6.1-", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernelFlavour(c.release), c.flavour) << c.release;
  }
}

// Many images: the directory is listed without a command line, which could not hold them all.
TEST(InstalledKernelTest, ManyImages) {
  auto boot = Fresh("manyboot");
  // Long names make the total large with fewer files. A name is at most 14 + 5 + 1 + 180 = 200
  // bytes, below the usual limit of 255 for one file name, while 12000 of them come to about 2.4
  // million bytes, more than the 2 MiB Linux commonly allows for a command's arguments.
  const std::string flavour(180, 'x');
  for (int i = 1; i <= 12000; ++i) {
    std::ofstream(boot / ("vmlinuz-6.1.0-" + std::to_string(i) + "-" + flavour)) << "";
  }
  auto r = testutil::RunInChild([&] {
    auto k = getInstalledKernel(boot.string());
    logger::Info("result", {{"text", k.text}, {"error", k.error ? k.error->Text() : "<none>"}});
  });
  ASSERT_EQ(r.records.size(), 1u);
  // The build number must be compared as a number: byte by byte, "9999" would sort above "12000".
  EXPECT_EQ(r.records[0]["text"], "6.1.0-12000-" + flavour);
  EXPECT_EQ(r.records[0]["error"], "<none>");
  // Removes the 12000 files as soon as the test is done with them.
  fs::remove_all(boot);
}

// Real release names of each family, in the order of "sort -V" (Debian, Ubuntu) and of rpm
// (RHEL, CentOS, SLES). Signs: below zero when a is the older kernel.
TEST(InstalledKernelTest, VersionOrder) {
  // Holds one pair of releases with the expected sign under each order, so a row where the two
  // columns differ shows where the distribution matters. For "060700rc1-generic" against
  // "060700-generic", "sort -V" puts the letter of "rc" before the '-', giving -1, while rpm skips
  // the '-' and compares "rc" with "generic", giving 1.
  struct Case {
    std::string a, b;
    int sortV, rpm;
  } cases[] = {
      {"5.10.0-9-amd64", "5.10.0-10-amd64", -1, -1},
      {"6.1.0-13-amd64", "6.1.0-13-amd64", 0, 0},
      {"4.18.0-477.el8.x86_64", "4.18.0-513.5.1.el8_9.x86_64", -1, -1},
      {"6.7.0-rc1", "6.7.0", 1, 1},  // letters after the end, in both orders
      {"6.1.0-007-amd64", "6.1.0-7-amd64", 0, 0},
      // RHEL 8 and 9: a release's first kernel is older than its z-stream updates.
      {"4.18.0-513.el8.x86_64", "4.18.0-513.5.1.el8_9.x86_64", 1, -1},
      {"4.18.0-513.9.1.el8_9.x86_64", "4.18.0-513.5.1.el8_9.x86_64", 1, 1},
      {"4.18.0-477.27.1.el8_8.x86_64", "4.18.0-513.el8.x86_64", -1, -1},
      {"5.14.0-362.el9.x86_64", "5.14.0-362.8.1.el9_3.x86_64", 1, -1},
      {"5.14.0-362.24.1.el9_3.x86_64", "5.14.0-362.8.1.el9_3.x86_64", 1, 1},
      {"5.14.0-427.13.1.el9_4.x86_64", "5.14.0-362.24.1.el9_3.x86_64", 1, 1},
      {"5.14.0-362.el9.x86_64+debug", "5.14.0-362.8.1.el9_3.x86_64+debug", 1, -1},
      {"5.14.0-362.8.1.el9_3.x86_64+debug", "5.14.0-362.8.1.el9_3.x86_64", 1, 1},
      {"5.14.0-362.8.1.el9_3.aarch64+64k", "5.14.0-362.8.1.el9_3.aarch64", 1, 1},
      // CentOS 7.
      {"3.10.0-1160.el7.x86_64", "3.10.0-1160.105.1.el7.x86_64", 1, -1},
      {"3.10.0-1160.119.1.el7.x86_64", "3.10.0-1160.105.1.el7.x86_64", 1, 1},
      {"3.10.0-1062.el7.x86_64", "3.10.0-957.27.2.el7.x86_64", 1, 1},
      // SLES 15 and 12.
      {"5.14.21-150500.55.39-default", "5.14.21-150500.55.7-default", 1, 1},
      {"5.14.21-150500.53-default", "5.14.21-150500.55.7-default", -1, -1},
      {"5.14.21-150500.53-default", "5.14.21-150500.53.2-default", -1, -1},
      {"4.12.14-122.183-default", "4.12.14-122.37-default", 1, 1},
      // Debian: ABI numbers, flavours, backports, the trixie names.
      {"6.1.0-13-amd64", "6.1.0-9-amd64", 1, 1},
      {"6.1.0-13-cloud-amd64", "6.1.0-13-amd64", 1, 1},
      {"6.1.0-18-rt-amd64", "6.1.0-17-rt-amd64", 1, 1},
      {"6.5.0-0.deb12.4-amd64", "6.1.0-18-amd64", 1, 1},
      {"6.12.12+bpo-amd64", "6.12.38+deb13-amd64", -1, -1},
      {"5.10.0-28-amd64", "6.1.0-18-amd64", -1, -1},
      // Ubuntu.
      {"5.15.0-91-generic", "5.15.0-101-generic", -1, -1},
      {"6.5.0-14-generic", "5.15.0-101-generic", 1, 1},
      {"6.8.0-45-generic-64k", "6.8.0-45-generic", 1, 1},
      {"5.15.0-1051-aws", "5.15.0-1049-aws", 1, 1},
      // The mainline builds put a release candidate's tag after the number: only "sort -V" ranks
      // it below the release.
      {"6.7.0-060700rc1-generic", "6.7.0-060700-generic", -1, 1},
  };
  // The comparisons promise only a sign, not the values -1 and 1, so results are reduced before
  // they are compared with the table.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(sign(compareKernelVersions(c.a, c.b)), c.sortV);
    // Swapping the arguments must flip the sign and keep zero at zero; an order without this
    // property would make the chosen kernel depend on how the directory happens to be listed.
    EXPECT_EQ(sign(compareKernelVersions(c.b, c.a)), -c.sortV);
    EXPECT_EQ(sign(compareRpmVersions(c.a, c.b)), c.rpm);
    EXPECT_EQ(sign(compareRpmVersions(c.b, c.a)), -c.rpm);
  }
}

// Covers the rpm rules one at a time with short made-up versions. "1.0010" is newer than "1.9"
// because 0010 counts as 10. The 21-digit run does not fit in 64 bits, so digit runs cannot be
// compared by converting them to a built-in integer of that size. "1.0^git1" is older than "1.01"
// because the runs "0" and "01" already differ in value before the '^' is reached.
TEST(InstalledKernelTest, RpmVersionRules) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"1.0", "1.0", 0},
      // Separators only separate, and trailing ones count for nothing.
      {"1_0", "1.0", 0},
      {"1.0", "1.0.", 0},
      // Numbers by value, of any length, without their leading zeros.
      {"1.05", "1.5", 0},
      {"1.0010", "1.9", 1},
      {"1.123456789012345678901", "1.12345678901234567890", 1},
      // Letters byte by byte; digits are newer than letters; runs left over are newer.
      {"10b2", "10a1", 1},
      {"1.0aa", "1.0a", 1},
      {"5.5p1", "5.5p10", -1},
      {"1.0a", "1.0.1", -1},
      {"a", "1", -1},
      {"2.0a", "2.0", 1},
      // '~' sorts before the end.
      {"1.0~rc1", "1.0", -1},
      {"1.0~rc1", "1.0~rc2", -1},
      {"1.0~rc1~git1", "1.0~rc1", -1},
      // '^' sorts after the end but before anything else.
      {"1.0^", "1.0", 1},
      {"1.0^git1", "1.0", 1},
      {"1.0^git1", "1.01", -1},
      {"1.0^git1", "1.0^git2", -1},
      {"1.0^git1~pre", "1.0^git1", -1},
      {"1.0~rc1^git1", "1.0~rc1", 1},
      {"1.0^git1", "1.0~rc1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    int got = compareRpmVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    // The reversed call checks the rule from the other side, such as '~' appearing in the second
    // argument instead of the first.
    int back = compareRpmVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

// An agent that touches nothing on the machine. Only EnableAgent leaves a trace, a log record,
// which lets the expected message list show both that the cleanup ran and that it came before the
// reboot.
class FakeAgent : public puppet::Agent {
 public:
  platform::Status EnableAgent() override {
    logger::Info("successfully enabled puppet");
    return std::nullopt;
  }
  platform::Status DisableAgent(const std::string&) override { return std::nullopt; }
  int RunAgent(bool, const std::string&) override { return 0; }
  bool IsAgentRunning() override { return false; }
  void WaitForAgent(int) override {}
};

// Reports a single partition, "/", with a free space set by the test, and counts how often that
// space is asked for. As "/boot" is not listed separately, one pass of the disk guard makes one
// query.
class FakeFileSystems : public disk::FileSystems {
 public:
  // The default is enough for the guard to pass; the low-disk case uses 100000000, which the guard
  // refuses.
  std::uint64_t rootFree = 200000000;
  // Tells whether the disk guard was reached at all, which the log cannot show when the guard
  // passes silently.
  int queries = 0;
  std::expected<std::vector<disk::PartitionStat>, platform::Error> Partitions() override {
    return std::vector<disk::PartitionStat>{{"/dev/sda1", "/", "ext4", "rw"}};
  }
  std::expected<std::uint64_t, platform::Error> FreeBytes(const std::string&) override {
    ++queries;
    return rootFree;
  }
};

// Some rows fill this struct by position and others by field name, and C++ requires named fields
// in declaration order. Moving a field, or inserting one before `rebooted`, would therefore shift
// or break existing rows; a new field belongs at the end with a default.
struct KernelCase {
  std::string name;
  std::vector<std::string> kernels;
  std::string running;  // what the fake uname prints
  // Nonzero makes the fake uname fail after printing; 3 must surface as the error "exit status 3".
  int unameStatus = 0;
  bool reboot = true;
  std::uint64_t rootFree = 200000000;
  // The messages expected in order, without the closing "result" record; empty means that the
  // check must stay silent.
  std::vector<std::string> records = {};
  std::string error = "<none>";
  // Whether the reboot command must have been started, not whether it succeeded: it is also true
  // for the row where the command exits with 1.
  bool rebooted = false;
  std::string distribution = "debian";  // the environment variable ID
  std::string unameStderr = "";         // what the fake uname prints on standard error
  // Zero or more is the exit status of the fake reboot; a negative value makes it end itself with
  // that signal, so -15 means SIGTERM.
  int rebootStatus = 0;
  bool rebootMissing = false;
};

// Walks the check through its outcomes: kernel images first, then uname, the disk guard, the agent
// cleanup and last the reboot. An early end leaves the later steps undone, which the message list,
// the query count and the trace of the reboot script confirm. An older installed image also leads
// to a reboot, because the decision asks whether the releases differ, not which is higher.
TEST(CheckKernelTest, Decisions) {
  // The full sequence of a reboot. The failure rows reuse its entries and add "reboot failed",
  // since these messages are logged before the command's outcome is known.
  const std::vector<std::string> reboot = {
      "successfully enabled puppet", "ending tavrin-system-update script",
      "looks like newer kernel is installed, so going ahead with reboot now"};
  KernelCase cases[] = {
      {"equal versions", {"vmlinuz-6.1.0-13-amd64"}, "6.1.0-13-amd64\n"},
      {"trailing blanks", {"vmlinuz-6.1.0-13-amd64"}, "  6.1.0-13-amd64 \n"},
      {"newer kernel, reboot off", {"vmlinuz-6.1.0-13-amd64"}, "6.1.0-12-amd64", 0, false},
      {"newer kernel",
       {"vmlinuz-6.1.0-13-amd64"},
       "6.1.0-12-amd64",
       0,
       true,
       200000000,
       reboot,
       "<none>",
       true},
      {"older kernel also reboots",
       {"vmlinuz-6.1.0-11-amd64"},
       "6.1.0-12-amd64",
       0,
       true,
       200000000,
       reboot,
       "<none>",
       true},
      {"no kernel",
       {},
       "6.1.0-12-amd64",
       0,
       true,
       200000000,
       {"looks like no kernel is installed on the node"}},
      {"uname fails",
       {"vmlinuz-6.1.0-13-amd64"},
       "",
       3,
       true,
       200000000,
       {"Failed to fetch Running Kernel"},
       "exit status 3"},
      {.name = "debug flavour of the running release",
       .kernels = {"vmlinuz-5.14.0-362.8.1.el9_3.x86_64",
                   "vmlinuz-5.14.0-362.8.1.el9_3.x86_64+debug"},
       .running = "5.14.0-362.8.1.el9_3.x86_64",
       .distribution = "rhel"},
      {.name = "newer kernel of the running flavour beside another flavour",
       .kernels = {"vmlinuz-6.1.0-13-amd64", "vmlinuz-6.1.0-13-rt-amd64"},
       .running = "6.1.0-12-amd64",
       .records = reboot,
       .rebooted = true,
       .distribution = "debian"},
      {"backup image beside the running kernel",
       {"vmlinuz-6.1.0-13-amd64", "vmlinuz-6.1.0-13-amd64.old"},
       "6.1.0-13-amd64"},
      {"low disk blocks the reboot",
       {"vmlinuz-6.1.0-13-amd64"},
       "6.1.0-12-amd64",
       0,
       true,
       100000000,
       {"disk space is low", "unable to check disk size"},
       "disk space is low: / has 100000000 bytes of space left, exiting"},
      // The release's first kernel, still installed, is older than the running update.
      {.name = "rhel running its newest kernel",
       .kernels = {"vmlinuz-4.18.0-513.el8.x86_64", "vmlinuz-4.18.0-513.5.1.el8_9.x86_64",
                   "vmlinuz-4.18.0-513.9.1.el8_9.x86_64"},
       .running = "4.18.0-513.9.1.el8_9.x86_64",
       .distribution = "rhel"},
      {.name = "centos running the release's first kernel",
       .kernels = {"vmlinuz-3.10.0-1160.el7.x86_64", "vmlinuz-3.10.0-1160.105.1.el7.x86_64"},
       .running = "3.10.0-1160.el7.x86_64",
       .records = reboot,
       .rebooted = true,
       .distribution = "centos"},
      // Only standard output holds the release: a warning on standard error is no newer kernel.
      {.name = "warning on uname's standard error",
       .kernels = {"vmlinuz-6.1.0-13-amd64"},
       .running = "6.1.0-13-amd64\\n",
       .unameStderr = "ERROR: ld.so: object 'libx.so' from /etc/ld.so.preload cannot be preloaded"},
      {.name = "uname prints more than a release",
       .kernels = {"vmlinuz-6.1.0-13-amd64"},
       .running = "6.1.0-13-amd64\\nERROR: ld.so: x\\n",
       .records = {"Failed to fetch Running Kernel"},
       .error = "uname -r printed \"6.1.0-13-amd64\\nERROR: ld.so: x\\n\", which is not a kernel "
                "release"},
      {.name = "uname prints a byte that is not UTF-8",
       .kernels = {"vmlinuz-6.1.0-13-amd64"},
       .running = "6.1.0-13-amd64\\377",
       .records = {"Failed to fetch Running Kernel"},
       .error = "uname -r printed \"6.1.0-13-amd64\\xff\", which is not a kernel release"},
      {.name = "uname prints nothing",
       .kernels = {"vmlinuz-6.1.0-13-amd64"},
       .running = "",
       .records = {"Failed to fetch Running Kernel"},
       .error = "uname -r printed \"\", which is not a kernel release"},
      {.name = "reboot exits 1",
       .kernels = {"vmlinuz-6.1.0-13-amd64"},
       .running = "6.1.0-12-amd64",
       .records = {reboot[0], reboot[1], reboot[2], "reboot failed"},
       .error = "reboot --force failed: exit status 1",
       .rebooted = true,
       .rebootStatus = 1},
      // The system going down ends every process, the reboot command's own included.
      {.name = "reboot ended by a signal counts as launched",
       .kernels = {"vmlinuz-6.1.0-13-amd64"},
       .running = "6.1.0-12-amd64",
       .records = reboot,
       .rebooted = true,
       .rebootStatus = -15},
      {.name = "reboot missing",
       .kernels = {"vmlinuz-6.1.0-13-amd64"},
       .running = "6.1.0-12-amd64",
       .records = {reboot[0], reboot[1], reboot[2], "reboot failed"},
       .error = "reboot --force failed: exec: \"reboot\": executable file not found in $PATH",
       .rebootMissing = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boot = Fresh("kboot");
    for (const auto& f : c.kernels) std::ofstream(boot / f) << "";
    // Must be emptied for each case: a "reboot" script or a "rebooted" file left from an earlier
    // row would change the outcome of the next.
    auto bin = Fresh("kbin");
    // The script refuses any first argument but -r with status 9, so a wrong call shows as an
    // error. The row's text becomes the format of the shell's printf, which turns a written \n
    // into a newline and \377 into the byte 0xff; a '%' in a row would be read as a conversion.
    Script(bin / "uname", "[ \"$1\" = -r ] || exit 9\nprintf '" + c.running + "'\nprintf '" +
                              c.unameStderr + "' >&2\nexit " + std::to_string(c.unameStatus) +
                              "\n");
    // Written whole, then renamed, so that the file is complete once it exists.
    if (!c.rebootMissing) {
      // Records its arguments before it exits or signals itself, so that even a failing or killed
      // reboot leaves proof of its start. mv is named by its full path because PATH holds only the
      // directory of the fakes, and $$ is the script's own process.
      Script(bin / "reboot",
             "echo \"$*\" > " + (bin / "rebooted.tmp").string() + " && /bin/mv " +
                 (bin / "rebooted.tmp").string() + " " + (bin / "rebooted").string() + "\n" +
                 (c.rebootStatus < 0 ? "kill -" + std::to_string(-c.rebootStatus) + " $$"
                                     : "exit " + std::to_string(c.rebootStatus)) +
                 "\n");
    }
    auto r = testutil::RunInChild([&] {
      // The fakes alone: no program of the machine's own may answer for "reboot".
      setenv("PATH", bin.string().c_str(), 1);
      // Set before the check is called, as the check takes the distribution, and with it the
      // version order, from this variable.
      setenv("ID", c.distribution.c_str(), 1);
      FakeAgent agent;
      FakeFileSystems fileSystems;
      fileSystems.rootFree = c.rootFree;
      // The longer overload takes the boot directory and the file systems as arguments, which
      // keeps the check away from the machine's own "/boot" and disks.
      auto err = CheckKernelAndRebootIfNeeded(agent, c.reboot, boot.string(), fileSystems);
      logger::Info("result", {{"error", err ? err->Text() : "<none>"},
                              {"disk_queries", fileSystems.queries}});
    });
    auto want = c.records;
    want.push_back("result");
    // Compares the complete list, so an additional message fails the case as much as a missing
    // one.
    EXPECT_EQ(r.Messages(), want);
    EXPECT_EQ(r.records.back()["error"], c.error);
    // The disk guard is expected only after an image was found and uname gave a usable release.
    // The last condition covers a uname that exits with 0 but prints something else, such as
    // nothing at all. The low-disk row still counts as guarded, because its first record comes
    // from the guard itself.
    bool guarded = !c.kernels.empty() && c.unameStatus == 0 &&
                   (c.records.empty() || c.records[0] != "Failed to fetch Running Kernel");
    EXPECT_EQ(r.records.back()["disk_queries"], guarded ? 1 : 0);
    if (c.rebooted) {
      // Nothing waits for the reboot command; give it a moment to record its arguments.
      for (int i = 0; i < 100 && !fs::exists(bin / "rebooted"); ++i) {
        // Polls for at most 100 times 20 ms, about two seconds, and stops as soon as the file
        // exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::ifstream in(bin / "rebooted");
      std::string args;
      std::getline(in, args);
      // Also fails when the file never appeared, because args then stays empty.
      EXPECT_EQ(args, "--force");
    } else {
      // An absent file proves little right after the check returns, so a reboot started by mistake
      // gets a short time to leave its trace.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(fs::exists(bin / "rebooted"));
    }
  }
}

// A search that fails is reported as the failure it is, not as a node without a kernel.
TEST(CheckKernelTest, FailedSearch) {
  auto dir = Fresh("kfile");
  // A plain file takes the place of the boot directory, so listing it fails with "not a
  // directory". That must stay distinct from a path that does not exist, which counts as having no
  // kernel.
  std::ofstream(dir / "boot") << "";
  auto r = testutil::RunInChild([&] {
    FakeAgent agent;
    FakeFileSystems fileSystems;
    // No fake commands are set up here because the failed listing ends the check before uname or
    // reboot would be started.
    auto err = CheckKernelAndRebootIfNeeded(agent, true, (dir / "boot").string(), fileSystems);
    logger::Info("result", {{"error", err ? err->Text() : "<none>"}});
  });
  EXPECT_EQ(r.Messages(),
            (std::vector<std::string>{"error occurred while trying to find kernel", "result"}));
  std::string want = "open " + (dir / "boot").string() + ": not a directory";
  // The same text must appear in the logged record and in the returned error, so the cause reaches
  // both the log and the caller.
  EXPECT_EQ(r.records[0]["error"], want);
  EXPECT_EQ(r.records[1]["error"], want);

  // No boot directory at all: no kernel is installed.
  r = testutil::RunInChild([&] {
    auto k = getInstalledKernel((dir / "missing").string());
    logger::Info("result", {{"text", k.text}, {"error", k.error ? k.error->Text() : "<none>"}});
  });
  EXPECT_EQ(r.records[0]["text"], "");
  EXPECT_EQ(r.records[0]["error"], "<none>");
}

}  // namespace
}  // namespace cmd
