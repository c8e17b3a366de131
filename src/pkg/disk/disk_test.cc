/*
 * Tests the listing of mounted physical file systems and the guard that demands free space before
 * a reboot. The listing tests write a small fake proc directory, parse it with the real parser and
 * compare the result as strings. The guard tests put a fake in place of the kernel queries and run
 * in a child. The fake lives inside the child's lambda, so the outcome leaves it as log records,
 * usually a last one named "result", which the assertions read back. That makes the order and
 * number of log messages part of what is tested.
 */
#include "pkg/disk/disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/child.h"
#include "testing/scratch.h"

namespace disk {
namespace {

namespace fs = std::filesystem;

// The "nodev" mark decides what counts as physical, so sysfs, tmpfs, proc, overlay and nfs4 mounts
// are dropped from the fixtures below. zfs carries the mark as well but has to be kept, which
// covers the exception for it. A fixture that needs another physical type must add it to the
// written file.
const char kFilesystems[] =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\toverlay\nnodev\tnfs4\nnodev\tzfs\n"
    "\text4\n\tvfat\n\txfs\n";

// A fake /proc with the given mount table files.
fs::path ProcFixture(const std::string& name, const char* mountinfo, const char* mounts) {
  // Each fixture starts from an empty directory, so a table left by an earlier run cannot stand in
  // for one passed as null here. Null means the file does not exist, which is how a test forces
  // the fallback or the failure. The unnamed streams close at the end of their statements, so the
  // files are complete on return.
  fs::path root = fs::path(testutil::ProcessTempDir()) / ("proc_" + name);
  fs::remove_all(root);
  fs::create_directories(root / "1");
  std::ofstream(root / "filesystems") << kFilesystems;
  if (mountinfo != nullptr) std::ofstream(root / "1" / "mountinfo") << mountinfo;
  if (mounts != nullptr) std::ofstream(root / "1" / "mounts") << mounts;
  return root;
}

// Joining the fields lets one comparison check order, count, decoding and type together, with
// readable output on a mismatch. The options are not included and need their own check.
std::vector<std::string> MountPoints(const std::vector<PartitionStat>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.mountpoint + "|" + p.fstype + "|" + p.device);
  return out;
}

// Six of the eleven lines survive. /proc, /run, /merged and /net have nodev types, and /none is
// dropped for its source although ext4 is physical. The repeated "/" stays, as the listing does
// not remove duplicates. The file holds \040, which is decoded to a blank in "/mnt/my disk"; that
// line also has no optional field before the "-". The mounts file names /dev/wrong, so reading it
// instead of mountinfo would show at once.
TEST(PartitionsTest, MountinfoKeepsPhysicalFileSystemsInOrder) {
  auto root = ProcFixture("mountinfo",
                          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                          "23 22 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
                          "24 22 0:22 / /run rw shared:6 - tmpfs tmpfs rw,size=10m\n"
                          "25 22 8:2 / /boot rw,relatime shared:7 - ext4 /dev/sda2 rw\n"
                          "26 25 8:3 / /boot/efi rw shared:8 - vfat /dev/sda3 rw\n"
                          "27 22 8:4 / /mnt/my\\040disk rw - xfs /dev/sdb1 rw\n"
                          "28 22 0:40 / /tank rw - zfs tank rw\n"
                          "29 22 0:41 / /none rw - ext4 none rw\n"
                          "30 22 0:42 / /merged rw - overlay overlay rw\n"
                          "31 22 0:43 / /net rw - nfs4 srv:/x rw\n"
                          "32 22 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n",
                          "/dev/wrong / ext4 rw 0 0\n");
  auto parts = Partitions(root.string());
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  EXPECT_EQ(MountPoints(*parts),
            (std::vector<std::string>{"/|ext4|/dev/sda1", "/boot|ext4|/dev/sda2",
                                      "/boot/efi|vfat|/dev/sda3", "/mnt/my disk|xfs|/dev/sdb1",
                                      "/tank|zfs|tank", "/|ext4|/dev/sda1"}));
}

// With no mountinfo to open, the simpler table is read under the same rules: proc is nodev, the
// source "none" is left out, and \011 becomes a tab.
TEST(PartitionsTest, FallsBackToMountsFile) {
  auto root = ProcFixture("mounts", nullptr,
                          "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n"
                          "/dev/sdb1 /data\\011tab ext4 rw 0 0\nnone /x ext4 rw 0 0\n");
  auto parts = Partitions(root.string());
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  EXPECT_EQ(MountPoints(*parts),
            (std::vector<std::string>{"/|ext4|/dev/sda1", "/data\ttab|ext4|/dev/sdb1"}));
}

// Fields are split at the single blanks the kernel writes; control characters other than the
// escaped blank, tab and newline are part of the mount point.
TEST(PartitionsTest, ControlCharactersStayInTheirField) {
  // A parser that split at any white space would cut "/srv/data\rbackup" in two and shift the
  // options and later fields. The last line has two blanks after ext4, so its source is an empty
  // field; it is kept, with an empty device, because only the word "none" excludes a source.
  auto root = ProcFixture("control",
                          "20 1 8:0 / /srv/data\rbackup ro - ext4 /dev/sda1 rw\n"
                          "21 1 8:1 / /\fx rw - ext4 /dev/sdb1 rw\n"
                          "22 1 8:2 / /boot\vold rw shared:3 - ext4 /dev/sdc1 rw\n"
                          "23 1 8:3 / /empty\\040source rw - ext4  rw\n",
                          nullptr);
  auto parts = Partitions(root.string());
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  // The size is asserted fatally because the next lines index the vector.
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].mountpoint, "/srv/data\rbackup");
  EXPECT_EQ((*parts)[0].opts, "ro");
  EXPECT_EQ((*parts)[0].device, "/dev/sda1");
  EXPECT_EQ(MountPoints(*parts),
            (std::vector<std::string>{"/srv/data\rbackup|ext4|/dev/sda1", "/\fx|ext4|/dev/sdb1",
                                      "/boot\vold|ext4|/dev/sdc1", "/empty source|ext4|"}));

  // The same rule for the fallback table, including a control character at the very end of a mount
  // point, where trimming would turn it into plain "/boot".
  auto mounts = ProcFixture("control_mounts", nullptr,
                            "/dev/sda1 /\rx ext4 rw 0 0\n/dev/sda2 /boot\f ext4 rw 0 0\n");
  parts = Partitions(mounts.string());
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  EXPECT_EQ(MountPoints(*parts),
            (std::vector<std::string>{"/\rx|ext4|/dev/sda1", "/boot\f|ext4|/dev/sda2"}));
}

TEST(PartitionsTest, Failures) {
  // The line lacks the "-" separator, so the type and source cannot be located. The whole listing
  // fails instead of skipping the line, and the error quotes it with a blank after the last field.
  auto root = ProcFixture("bad", "22 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw\n", nullptr);
  auto parts = Partitions(root.string());
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error().Text(), "found invalid mountinfo line in file " + root.string() +
                                      "/1/mountinfo: 22 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw ");

  // A well-formed mount table is not enough: without the type list nothing can be told physical.
  auto noTypes = ProcFixture("notypes", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", nullptr);
  fs::remove(noTypes / "filesystems");
  EXPECT_FALSE(Partitions(noTypes.string()).has_value());

  auto none = ProcFixture("none", nullptr, nullptr);
  EXPECT_FALSE(Partitions(none.string()).has_value());
}

// Answers from plain members set by each test. A path missing from `free` makes its query fail, so
// a test marks a mount as unqueryable by leaving it out.
class FakeFileSystems : public FileSystems {
 public:
  std::vector<PartitionStat> parts;
  std::map<std::string, std::uint64_t> free;
  std::optional<platform::Error> listError;
  std::vector<std::string> queried;

  std::expected<std::vector<PartitionStat>, platform::Error> Partitions() override {
    if (listError) return std::unexpected(*listError);
    return parts;
  }
  std::expected<std::uint64_t, platform::Error> FreeBytes(const std::string& path) override {
    // Recorded before the lookup, so a query that fails is still listed.
    queried.push_back(path);
    auto it = free.find(path);
    if (it == free.end()) return std::unexpected(platform::Error("statfs " + path + ": denied"));
    return it->second;
  }
};

// The first rows sit on the limits: 100000001 bytes on "/" pass and 100000000 fail, while /boot
// passes with 10000001 and fails with 10000000. When both are short, the one mounted first is
// reported, here /boot. Nearly full mounts elsewhere, such as /boot/efi with 1 byte, change
// nothing.
TEST(CheckDiskSizeTest, Thresholds) {
  struct Case {
    std::vector<std::pair<std::string, std::uint64_t>> mounts;
    std::string error;  // "" when the guard passes
    std::vector<std::string> records;
  } cases[] = {
      {{{"/", 100000001}, {"/boot", 10000001}}, "", {}},
      {{{"/", 100000001}, {"/boot", 10000000}},
       "disk space is low: /boot has 10000000 bytes of space left, exiting",
       {"disk space is low"}},
      {{{"/", 100000000}},
       "disk space is low: / has 100000000 bytes of space left, exiting",
       {"disk space is low"}},
      {{{"/", 200000000}}, "", {}},  // no separate /boot
      {{{"/boot", 5}, {"/", 5}},
       "disk space is low: /boot has 5 bytes of space left, exiting",
       {"disk space is low"}},
      {{{"/boot/efi", 1}, {"/data", 0}, {"/", 100000001}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = testutil::RunInChild([&] {
      FakeFileSystems fs;
      for (std::size_t i = 0; i < c.mounts.size(); ++i) {
        fs.parts.push_back({"/dev/x", c.mounts[i].first, "ext4", "rw"});
        fs.free[c.mounts[i].first] = c.mounts[i].second;
      }
      auto err = CheckDiskSize(fs);
      if (err) logger::Info("result", {{"error", *err}});
    });
    auto want = c.records;
    if (!c.error.empty()) want.push_back("result");
    EXPECT_EQ(r.Messages(), want);
    // A passing case logs nothing, not even "result", so there is no last record to look at.
    if (!c.error.empty()) {
      EXPECT_EQ(r.records.back()["error"], c.error);
    }
  }
}

// Only "/" and "/boot" are queried: mounts elsewhere that cannot be queried (an EFI partition
// that refuses, a mount point that was deleted, a dead FUSE mount) do not block the guard, while a
// failing query of "/" or "/boot" still ends it.
TEST(CheckDiskSizeTest, QueriesOnlyTheFileSystemsWithAThreshold) {
  auto root = ProcFixture("deleted",
                          "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                          "23 22 8:3 / /boot/efi rw - vfat /dev/sda3 rw\n"
                          "24 22 8:4 / /srv/data\\040(deleted) rw - xfs /dev/sdb1 rw\n"
                          "25 22 0:50 / /mnt/fuse rw - fuseblk /dev/sdc1 rw\n"
                          "26 22 8:2 / /boot rw - ext4 /dev/sda2 rw\n",
                          nullptr);
  // fuseblk is not in the shared type list. Without this line the parser would drop /mnt/fuse, and
  // the guard would never be offered the mount it is meant to ignore.
  std::ofstream(root / "filesystems", std::ios::app) << "\tfuseblk\n";
  struct Case {
    std::string name;
    std::map<std::string, std::uint64_t> free;  // a mount point not listed cannot be queried
    std::string error;
    std::vector<std::string> messages;
  } cases[] = {
      {"others unqueryable", {{"/", 200000000}, {"/boot", 20000000}}, "", {"result"}},
      {"boot short",
       {{"/", 200000000}, {"/boot", 1}},
       "disk space is low: /boot has 1 bytes of space left, exiting",
       {"disk space is low", "result"}},
      {"root unqueryable",
       {{"/boot", 20000000}},
       "failed to fetch file system usage: statfs /: denied",
       {"failed to fetch file system usage", "result"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testutil::RunInChild([&] {
      FakeFileSystems fs;
      fs.parts = *Partitions(root.string());
      fs.free = c.free;
      auto err = CheckDiskSize(fs);
      std::string queried;
      for (const auto& q : fs.queried) queried += (queried.empty() ? "" : ",") + q;
      // Logged on success too, unlike in the threshold test, because the queried paths matter in
      // each case.
      logger::Info("result", {{"error", err ? err->Text() : ""}, {"queried", queried}});
    });
    EXPECT_EQ(r.Messages(), c.messages);
    EXPECT_EQ(r.records.back()["error"], c.error);
    // A failing query of "/" ends the guard before /boot is reached. In the other cases both are
    // asked, in mount-table order.
    EXPECT_EQ(r.records.back()["queried"], c.name == "root unqueryable" ? "/" : "/,/boot");
  }

  auto r = testutil::RunInChild([] {
    FakeFileSystems fs;
    fs.parts = {{"/dev/a", "/", "ext4", ""}, {"/dev/a", "/", "ext4", ""}};
    fs.free = {{"/", 200000000}};
    auto err = CheckDiskSize(fs);
    logger::Info("result", {{"error", err ? err->Text() : ""}, {"queried", fs.queried.size()}});
  });
  EXPECT_EQ(r.records.back()["queried"], 2);  // listed twice, tested twice
  EXPECT_EQ(r.records.back()["error"], "");

  r = testutil::RunInChild([] {
    FakeFileSystems fs;
    fs.listError = platform::Error("open /proc/filesystems: no such file or directory");
    auto err = CheckDiskSize(fs);
    logger::Info("result", {{"error", err ? err->Text() : ""}});
  });
  // The listing logs its own message before the guard adds one, so "result" is the third record,
  // at index 2.
  EXPECT_EQ(r.Messages(), (std::vector<std::string>{"error while getting partitions",
                                                    "failed to fetch disk partitions", "result"}));
  EXPECT_EQ(r.records[2]["error"],
            "failed to fetch disk partitions: open /proc/filesystems: no such file or directory");
}

// Runs against the real kernel, so the root file system of the test machine must have space
// available to unprivileged users.
TEST(FreeBytesTest, ReportsAvailableBytesOfARealFileSystem) {
  auto free = FreeBytes("/");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  auto missing = FreeBytes("/nonexistent/path");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "statfs /nonexistent/path: no such file or directory");
}

}  // namespace
}  // namespace disk
