#pragma once

#include <string>
#include <string_view>

#include "pkg/disk/disk.h"
#include "pkg/puppet/agent.h"
#include "platform/error.h"
#include "platform/exec/pipe.h"

namespace cmd {

inline constexpr char kBootDirectory[] = "/boot";

// True when `release` reads as a kernel release, the text "uname -r" prints: "MAJOR.MINOR"
// first, then only letters, digits, '.', '-', '_' and '+', and every '.'-separated part holds a
// digit ("6.1.0-13-amd64", "5.14.0-362.8.1.el9_3.x86_64", "5.14.21-150500.55.39-default"). The
// names that tools give to kept or replaced images fail it: ".old", ".bak", ".orig", ".dpkg-old",
// ".rpmsave", ".rpmnew", ".efi.signed", a trailing '~', and "0-rescue-<id>".
bool isKernelRelease(std::string_view release);

// Orders kernel versions as "sort -V" does: below zero when a comes first, zero when equal.
int compareKernelVersions(std::string_view a, std::string_view b);

// The newest kernel version installed in `bootDirectory`: of the entries named "vmlinuz-"
// followed by a kernel release, the release that is highest in version order. Empty when there
// is none or the directory does not exist; an error when the directory cannot be listed.
exec::TextResult getInstalledKernel(const std::string& bootDirectory);

// Compares the newest installed kernel with the running one after checking the free space of "/"
// and "/boot"; when they differ and `reboot` is true, re-enables the agent (cleanup) and launches
// "reboot --force" without waiting for it. No error when the check ended normally.
platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot);
platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot,
                                              const std::string& bootDirectory,
                                              disk::FileSystems& fileSystems);

}  // namespace cmd
