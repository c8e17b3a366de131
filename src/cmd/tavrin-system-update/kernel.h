#pragma once

#include <string>

#include "pkg/disk/disk.h"
#include "pkg/puppet/agent.h"
#include "platform/exec/pipe.h"
#include "platform/error.h"

namespace cmd {

inline constexpr char kBootDirectory[] = "/boot";

// The newest kernel version installed in `bootDirectory` (the highest "vmlinuz-*" in version
// order), trimmed; empty when there is none. The text and the run's error are both returned.
exec::TextResult getInstalledKernel(const std::string& bootDirectory);

// Compares the newest installed kernel with the running one after checking the free space of "/"
// and "/boot"; when they differ and `reboot` is true, re-enables the agent (cleanup) and launches
// "reboot --force" without waiting for it. No error when the check ended normally.
platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot);
platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot,
                                              const std::string& bootDirectory,
                                              disk::FileSystems& fileSystems);

}  // namespace cmd
