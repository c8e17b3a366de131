#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmd {

// The files that say which entry the boot loader starts by default.
struct BootLoaderFiles {
  std::string grubEnvironment[2] = {"/boot/grub/grubenv", "/boot/grub2/grubenv"};
  std::string grubDefaults = "/etc/default/grub";
};

// What the boot loader starts by default, as far as its files tell, read without starting a
// command: the "saved_entry" of GRUB's environment block (where a saved default lives, also the
// one that grubby sets), else the GRUB_DEFAULT of GRUB's settings, each with the file that says
// it; "unknown" when neither does.
std::string BootLoaderDefault(const BootLoaderFiles& files = {});

// The longest value kept, in bytes of the file.
inline constexpr size_t kGrubValueBytes = 200;

// The value of the first line of `text` (an environment block or a settings file) that starts,
// after blanks, with `key` followed by '=': at most kGrubValueBytes of it, made valid UTF-8; empty
// when no line sets it.
std::string GrubValue(std::string_view text, std::string_view key);

}  // namespace cmd
