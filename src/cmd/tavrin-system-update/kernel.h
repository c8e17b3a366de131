#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/disk/disk.h"
#include "pkg/puppet/agent.h"
#include "platform/error.h"
#include "platform/exec/pipe.h"

namespace cmd {

inline constexpr char kBootDirectory[] = "/boot";
// How long the reboot command is given to fail; after that it is left bringing the system down.
inline constexpr std::chrono::seconds kRebootWait{60};

// True when `release` reads as a kernel release, the text "uname -r" prints: "MAJOR.MINOR"
// first, then only letters, digits, '.', '-', '_' and '+', and every '.'-separated part holds a
// digit ("6.1.0-13-amd64", "5.14.0-362.8.1.el9_3.x86_64", "5.14.21-150500.55.39-default"). The
// names that tools give to kept or replaced images fail it: ".old", ".bak", ".orig", ".dpkg-old",
// ".rpmsave", ".rpmnew", ".efi.signed", a trailing '~', and "0-rescue-<id>".
bool isKernelRelease(std::string_view release);

// Orders kernel versions as "sort -V" does: below zero when a comes first, zero when equal.
int compareKernelVersions(std::string_view a, std::string_view b);

// Orders versions as rpm does: runs of digits and runs of letters compare one by one, other
// characters only separate them; a run of digits is newer than a run of letters, digits compare
// as numbers and letters byte by byte; '~' sorts before everything, the end included, '^' after
// the end but before everything else; with all runs equal, the text with runs left is newer.
int compareRpmVersions(std::string_view a, std::string_view b);

// True for the distribution ids whose kernels are rpm packages, "rhel", "centos" and "sles":
// their release names ("4.18.0-513.9.1.el8_9.x86_64" after "4.18.0-513.el8.x86_64") need rpm's
// order, which "sort -V" gets wrong.
bool usesRpmVersionOrder(std::string_view distribution);

// The flavour of a kernel release: what follows a '+' ("debug", "64k-debug"), else the trailing
// '-'-separated parts that start with a letter ("amd64", "cloud-amd64", "generic", "default");
// empty when there are none ("5.14.0-362.8.1.el9_3.x86_64").
std::string_view kernelFlavour(std::string_view release);

// The newest kernel version installed in `bootDirectory`: of the entries named "vmlinuz-"
// followed by a kernel release, the release that is highest in version order, rpm's on the rpm
// distributions and "sort -V"'s on every other. Given the running release, only images of its
// flavour count, unless none is installed. Empty when there is none or the directory does not
// exist; an error when the directory cannot be listed.
exec::TextResult getInstalledKernel(const std::string& bootDirectory,
                                    std::string_view distribution = "",
                                    std::string_view runningRelease = "");

// The running kernel (uname(2)) and the newest image of its flavour in `bootDirectory`, read
// without starting a command; nothing when either cannot be read or no image is installed.
struct Kernels {
  std::string running;
  std::string newest;
};
std::optional<Kernels> ReadKernels(const std::string& bootDirectory, std::string_view distribution);

// What the kernel check compares, found as the check finds it: the kernel images in
// `bootDirectory` (an error when the directory cannot be listed, after "error occurred while
// trying to find kernel"; nothing when none is installed, after the warning "looks like no kernel
// is installed on the node"), then the running kernel from "uname -r" (which must print one kernel
// release, else "Failed to fetch Running Kernel" and the error), and the newest image of its
// flavour (any flavour when none of its own is installed) in the distribution's version order.
// With a `deadline`, a "uname -r" still running then is an error; without one it is waited for.
std::expected<std::optional<Kernels>, platform::Error> FindKernels(
    const std::string& bootDirectory, std::string_view distribution,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// True when the kernel check reboots: the newest image is not the running kernel and rebooting is
// allowed (the disk guard aside, which runs first).
bool RebootDue(const Kernels& kernels, bool reboot);

// Compares the newest installed kernel of the running kernel's flavour (any flavour when none of
// its own is installed) with the running one ("uname -r", which must print one kernel release)
// after checking the free space of "/" and "/boot"; when they differ and `reboot` is true,
// re-enables the agent (cleanup) and launches "reboot --force", which is left running once it has
// not failed within kRebootWait. No error when the check ended normally; a reboot command that
// could not start or ended with an error fails the check. The version
// order is that of the distribution named by the environment variable ID, which the run has
// loaded from "/etc/os-release".
platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot);
platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot,
                                              const std::string& bootDirectory,
                                              disk::FileSystems& fileSystems);

}  // namespace cmd
