/*
 * Feeds the query builder, the parsers and the name tests with short literal samples and compares
 * the complete results. No package tool is run and no file is read, so the tests give the same
 * answer on any distribution. Most samples mix wanted lines with ones that must be skipped, so
 * that a parser that takes too much fails as surely as one that takes too little.
 */
#include "cmd/tavrin-system-update-check/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace check {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PendingQueryTest, IsReadOnlyForEverySupportedDistribution) {
  // The upgrade arguments are spelled out here, not taken from the shared macro, so a change to
  // the run's own command shows up as a failure.
  EXPECT_EQ(PendingQuery("debian"),
            "apt-get -s -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= --with-new-pkgs "
            "upgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold");
  EXPECT_EQ(PendingQuery("ubuntu"), PendingQuery("debian"));
  EXPECT_EQ(PendingQuery("sles"), "zypper --non-interactive --no-refresh list-updates");
  EXPECT_EQ(PendingQuery("rhel"), "yum -C --setopt=exit_on_lock=1 check-update");
  EXPECT_EQ(PendingQuery("centos"), PendingQuery("rhel"));
  EXPECT_EQ(PendingQuery("Debian"), std::nullopt);
  EXPECT_EQ(PendingQuery(""), std::nullopt);
}

TEST(ParseAptSimulationTest, UpgradesNewPackagesAndKeptBack) {
  std::vector<std::string> kept;
  // The indented kernel image stands under another heading and must not count as kept back. Its
  // "Inst" line ends in a carriage return and has no old version. The "Conf" line names libssl3
  // again without adding a second entry, and the bare "Inst" has no name to read.
  auto pending = ParseAptSimulation(
      "NOTE: This is only a simulation!\n"
      "The following packages have been kept back:\n"
      "  openssl libssl3\n"
      "  curl\n"
      "The following NEW packages will be installed:\n"
      "  linux-image-6.1.0-20-amd64\n"
      "Inst libssl3 [3.0.11-1~deb12u1] (3.0.11-1~deb12u2 Debian-Security:12/stable-security "
      "[amd64]) []\n"
      "Inst linux-image-6.1.0-20-amd64 (6.1.85-1 Debian:12.5/stable [amd64])\r\n"
      "Conf libssl3 (3.0.11-1~deb12u2 Debian-Security:12/stable-security [amd64])\n"
      "Inst\n"
      "Remv old [1.0]\n",
      &kept);
  EXPECT_THAT(pending, ElementsAre(Pending{"libssl3", "3.0.11-1~deb12u1", "3.0.11-1~deb12u2"},
                                   Pending{"linux-image-6.1.0-20-amd64", "", "6.1.85-1"}));
  EXPECT_THAT(kept, ElementsAre("openssl", "libssl3", "curl"));
  EXPECT_THAT(ParseAptSimulation("0 upgraded, 0 newly installed, 0 to remove.\n"), IsEmpty());
}

TEST(ParseYumCheckUpdateTest, PackagesUpToObsoletesWithWrappedNames) {
  // The first line is prose with digits in it. The long name stands alone and gets its version
  // from the indented line below. The grub2-tools row is well formed and is left out only because
  // it follows the obsoletes heading.
  auto pending = ParseYumCheckUpdate(
      "Last metadata expiration check: 0:42:11 ago on Sun 03 Jan 2027 04:00:00 AM UTC.\n"
      "\n"
      "bash.x86_64                     5.1.8-9.el9                    baseos\n"
      "kernel-core.x86_64              5.14.0-362.18.1.el9_3          baseos\n"
      "a-very-long-package-name-indeed.noarch\n"
      "                                1:2.0-1.el9                    appstream\n"
      "Security: kernel-core-5.14.0-362.18.1.el9_3.x86_64 is an installed security update\n"
      "Obsoleting Packages\n"
      "grub2-tools.x86_64              1:2.06-70.el9                  baseos\n");
  EXPECT_THAT(pending, ElementsAre(Pending{"bash", "", "5.1.8-9.el9"},
                                   Pending{"kernel-core", "", "5.14.0-362.18.1.el9_3"},
                                   Pending{"a-very-long-package-name-indeed", "", "1:2.0-1.el9"}));
  // Three words, as in a package row, but the second has no digit.
  EXPECT_THAT(ParseYumCheckUpdate("Loaded plugins: fastestmirror\n"), IsEmpty());
}

TEST(ParseZypperListUpdatesTest, ColumnsFromTheHeader) {
  // The two messages and the rule line hold no bar, so they are passed over before the cells are
  // looked at.
  auto pending = ParseZypperListUpdates(
      "Loading repository data...\n"
      "Reading installed packages...\n"
      "S | Repository  | Name           | Current Version | Available Version | Arch\n"
      "--+-------------+----------------+-----------------+-------------------+-------\n"
      "v | SLE-Updates | kernel-default | 5.14.21-55.39.1 | 5.14.21-55.44.1   | x86_64\n"
      "v | SLE-Updates | vim            | 9.0.1443-1.1    | 9.0.2103-1.1      | x86_64\n");
  EXPECT_THAT(pending, ElementsAre(Pending{"kernel-default", "5.14.21-55.39.1", "5.14.21-55.44.1"},
                                   Pending{"vim", "9.0.1443-1.1", "9.0.2103-1.1"}));
  // Newer zypper puts the name in another column; the header says where.
  EXPECT_THAT(ParseZypperListUpdates("Repository | Name | Current Version | Available Version\n"
                                     "r | a | 1 | 2\n"),
              ElementsAre(Pending{"a", "1", "2"}));
  EXPECT_THAT(ParseZypperListUpdates("No updates found.\n"), IsEmpty());
}

TEST(ParseDpkgStatusTest, InstalledAndHeldPackages) {
  // Five paragraphs, of which three are kept. "gone" has only configuration files left and
  // "removed" isn't installed, while "broken" is half-configured and still counts. It also ends
  // the text without a blank line, which tests the last flush.
  auto packages = ParseDpkgStatus(
      "Package: base-files\nEssential: yes\nStatus: install ok installed\nVersion: 12.4\n"
      "Description: base\n continued line\n\n"
      "Package: openssl\nStatus: hold ok installed\nVersion: 3.0.11\n\n"
      "Package: gone\nStatus: deinstall ok config-files\nVersion: 1\n\n"
      "Package: removed\nStatus: purge ok not-installed\n\n"
      "Package: broken\nStatus: install reinstreq half-configured\nVersion: 2\n");
  EXPECT_THAT(packages, ElementsAre(DpkgPackage{"base-files", "12.4", false},
                                    DpkgPackage{"openssl", "3.0.11", true},
                                    DpkgPackage{"broken", "2", false}));
}

TEST(HoldFilesTest, ZyppLocksYumExcludesAndVersionlocks) {
  // The x11 entry is dropped for its type. The last one has no type, which counts as a package,
  // and no blank line after it.
  EXPECT_THAT(ParseZyppLocks("type: package\nmatch_type: glob\nsolvable_name: vim\n\n"
                             "type: pattern\nsolvable_name: x11\n\n"
                             "solvable_name: kernel-default\ncase_sensitive: on\n"),
              ElementsAre("vim", "kernel-default"));
  // Covers both key names, blanks around the equals sign, both separators, and a commented setting
  // that must not count.
  EXPECT_THAT(ParseYumExcludes("[main]\ngpgcheck=1\nexclude=kernel* httpd,php\n"
                               "# exclude=commented\n[updates]\nexcludepkgs = foo\n"),
              ElementsAre("kernel*", "httpd", "php", "foo"));
  // The epoch stands before the version in one entry and before the name in the next; the "!" is
  // removed, and "bogus" has no dashes to cut at.
  EXPECT_THAT(ParseVersionlockList("# Added locks on Sun\n"
                                   "bash-0:5.1.8-6.el9_1.*\n"
                                   "0:kernel-core-5.14.0-362.el9.x86_64\n"
                                   "!python3-libs-3.9.18-1.el9.*\n"
                                   "\nbogus\n"),
              ElementsAre("bash", "kernel-core", "python3-libs"));
}

TEST(ParseRpmInstalledTest, NameArchAndVersion) {
  auto packages = ParseRpmInstalled(
      "bash.x86_64 5.1.8-6.el9\ngrub2-tools.x86_64 1:2.06-70.el9\n"
      "gpg-pubkey.(none) 3228467c-613798eb\njunk\n");
  // An assertion that ends the test, since the lines below index the list. "junk" has one word and
  // is skipped, while the key entry with "(none)" as its architecture is kept and makes the third.
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[1].name, "grub2-tools");
  EXPECT_EQ(packages[1].arch, "x86_64");
  EXPECT_EQ(packages[1].version, "1:2.06-70.el9");
}

TEST(IsKernelPackageTest, ImagesNotTheirCompanions) {
  // "kernel-debug" must pass although the ruled-out parts include "debug-devel": only the complete
  // part counts.
  for (const char* name : {"linux-image-6.1.0-20-amd64", "linux-image-amd64", "kernel",
                           "kernel-core", "kernel-default", "kernel-debug", "kernel-rt"}) {
    EXPECT_TRUE(IsKernelPackage(name)) << name;
  }
  // "linux-firmware" and "kernelshark" fail for their beginning, the other kernel names for a part
  // further on.
  for (const char* name :
       {"linux-headers-amd64", "kernel-devel", "kernel-headers", "kernel-tools", "kernel-firmware",
        "kernel-modules", "linux-firmware", "kernelshark", "kernel-default-devel"}) {
    EXPECT_FALSE(IsKernelPackage(name)) << name;
  }
}

TEST(MatchesPatternTest, ShellPatterns) {
  EXPECT_TRUE(MatchesPattern("kernel*", "kernel-core"));
  EXPECT_TRUE(MatchesPattern("openssl", "openssl"));
  // A pattern without wildcards is no prefix match; otherwise a lock on one package would hold its
  // relatives too.
  EXPECT_FALSE(MatchesPattern("openssl", "openssl-libs"));
}

}  // namespace
}  // namespace check
