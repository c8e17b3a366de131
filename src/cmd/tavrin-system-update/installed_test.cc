#include "cmd/tavrin-system-update/installed.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(InstalledPackagesTest, DpkgStatusHoldsWhatIsInstalled) {
  auto packages = ParseDpkgStatus(
      "Package: libc6\n"
      "Status: install ok installed\n"
      "Architecture: amd64\n"
      "Version: 2.36-9+deb12u4\n"
      "Description: GNU C Library\n"
      " Contains the standard libraries: Version: 9 is no field here.\n"
      "\n"
      "Package: tzdata\n"
      "Status: install ok installed\n"
      "Architecture: all\n"
      "Version: 2024a-0+deb12u1\n"
      "\n"
      "Package: old-tool\n"
      "Status: deinstall ok config-files\n"
      "Architecture: amd64\n"
      "Version: 1.0\n"
      "\n\n"
      "Package: half\n"
      "Status: install reinstreq half-configured\n"
      "Architecture: arm64\n"
      "Version: 3\n");
  ASSERT_TRUE(packages.has_value());
  EXPECT_EQ(*packages, (InstalledPackages{{"half:arm64", "3"},
                                          {"libc6:amd64", "2.36-9+deb12u4"},
                                          {"tzdata", "2024a-0+deb12u1"}}));
  EXPECT_EQ(ParseDpkgStatus(""), InstalledPackages{});
  EXPECT_EQ(ParseDpkgStatus("this is\nno status file\n"), std::nullopt);
}

TEST(InstalledPackagesTest, RpmListAndWhatChanged) {
  const InstalledPackages before = ParseRpmList(
      "openssl.x86_64 1:3.0.7-24.el9\n"
      "bash.x86_64 (none):5.1.8-6.el9\n"
      "gpg-pubkey.(none) (none):fd431d51-4ae0493b\n"
      "old.noarch (none):1.0-1\n"
      "garbage\n"
      "cut.noarch (none):\n");  // no version after the epoch
  EXPECT_EQ(before, (InstalledPackages{{"bash.x86_64", "5.1.8-6.el9"},
                                       {"old.noarch", "1.0-1"},
                                       {"openssl.x86_64", "1:3.0.7-24.el9"}}));
  const InstalledPackages after = {{"bash.x86_64", "5.1.8-6.el9"},
                                   {"new.noarch", "2.0-1"},
                                   {"openssl.x86_64", "1:3.0.7-27.el9"}};
  EXPECT_EQ(ChangedPackages(before, after),
            (std::vector<PackageChange>{{"new.noarch", std::nullopt, "2.0-1"},
                                        {"old.noarch", "1.0-1", std::nullopt},
                                        {"openssl.x86_64", "1:3.0.7-24.el9", "1:3.0.7-27.el9"}}));
  EXPECT_TRUE(ChangedPackages(after, after).empty());
}

}  // namespace
}  // namespace cmd
