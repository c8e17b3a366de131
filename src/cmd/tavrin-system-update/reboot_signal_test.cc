/*
 * Checks the marker-file reader against real files in a temporary folder, and the needs-restarting
 * parser against lines held in memory. No query command is started, so the tests do not depend on
 * the distribution they run on.
 */
#include "cmd/tavrin-system-update/reboot_signal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace cmd {
namespace {

namespace fs = std::filesystem;

TEST(RebootSignalTest, DebiansFileAndItsPackageList) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("tavrin-signal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "reboot-required").string();

  EXPECT_EQ(ReadRebootRequiredFile("rhel", file), std::nullopt);  // not the distribution's way
  auto none = ReadRebootRequiredFile("debian", file);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->required);

  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(file) << "*** System restart required ***\n";
  auto bare = ReadRebootRequiredFile("ubuntu", file);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->required);
  EXPECT_TRUE(bare->reasons.empty());

  // Each package once, in the order listed, blanks and empty lines dropped, the count bounded.
  std::ofstream list(file + ".pkgs");
  list << "libc6\n  libssl3 \n\nlibc6\n";
  for (int i = 0; i < 40; ++i) list << "pkg" << i << "\n";
  // Closing flushes the buffered names; the stream is still in scope when the list is read.
  list.close();
  auto listed = ReadRebootRequiredFile("debian", file);
  ASSERT_TRUE(listed.has_value());
  // The list holds 42 different names, libc6, libssl3 and pkg0 to pkg39, so the limit of 20 ends
  // it at pkg17.
  ASSERT_EQ(listed->reasons.size(), kRebootReasons);
  EXPECT_EQ(listed->reasons[0], "libc6");
  EXPECT_EQ(listed->reasons[1], "libssl3");
  EXPECT_EQ(listed->reasons[2], "pkg0");
  fs::remove_all(dir);
}

TEST(RebootSignalTest, NeedsRestartingNamesWhatWasUpdated) {
  const std::vector<std::string> output = {
      "Core libraries or services have been updated since boot-up:",
      "  * kernel",
      "  * glibc\r",
      "  * kernel",
      "*",
      "  *  ",
      "Reboot is required to fully utilize these updates.",
      "More information: https://access.redhat.com/solutions/27943",
      "\t* systemd \xff",
  };
  // The bare stars trim to "*", which lacks the blank of the "* " prefix, so they give no reason.
  // The invalid byte becomes the replacement character.
  EXPECT_EQ(NeedsRestartingReasons(output),
            (std::vector<std::string>{"kernel", "glibc", "systemd \uFFFD"}));
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(" * pkg" + std::to_string(i));
  auto kept = NeedsRestartingReasons(many);
  ASSERT_EQ(kept.size(), kRebootReasons);
  EXPECT_EQ(kept.back(), "pkg" + std::to_string(kRebootReasons - 1));
}

}  // namespace
}  // namespace cmd
