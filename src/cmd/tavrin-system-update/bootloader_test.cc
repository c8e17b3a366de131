#include "cmd/tavrin-system-update/bootloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace cmd {
namespace {

namespace fs = std::filesystem;

TEST(BootLoaderDefaultTest, SavedEntryFirstThenGrubDefaultThenUnknown) {
  const fs::path dir = fs::temp_directory_path() / ("tavrin-boot-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  BootLoaderFiles files;
  files.grubEnvironment[0] = (dir / "grub" / "grubenv").string();  // absent
  files.grubEnvironment[1] = (dir / "grubenv").string();
  files.grubDefaults = (dir / "default-grub").string();
  EXPECT_EQ(BootLoaderDefault(files), "unknown");

  std::ofstream(files.grubDefaults) << "# GRUB_DEFAULT=9\nGRUB_TIMEOUT=5\n  GRUB_DEFAULT=saved\n";
  EXPECT_EQ(BootLoaderDefault(files), "GRUB_DEFAULT=saved (" + files.grubDefaults + ")");
  // An environment block without a saved entry says nothing.
  std::ofstream(files.grubEnvironment[1]) << "# GRUB Environment Block\nnext_entry=\n"
                                          << std::string(900, '#');
  EXPECT_EQ(BootLoaderDefault(files), "GRUB_DEFAULT=saved (" + files.grubDefaults + ")");
  std::ofstream(files.grubEnvironment[1])
      << "# GRUB Environment Block\nsaved_entry=4a1b-5.14.0-362.el9.x86_64\n";
  EXPECT_EQ(BootLoaderDefault(files),
            "saved_entry=4a1b-5.14.0-362.el9.x86_64 (" + files.grubEnvironment[1] + ")");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cmd
