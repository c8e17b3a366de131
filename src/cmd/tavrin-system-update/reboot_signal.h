#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the distribution itself says about a reboot, beside the kernel: an update of the C library,
// systemd or OpenSSL that only a reboot puts to use. Only reported; the kernel alone decides the
// reboot.
namespace cmd {

// Created by Debian's and Ubuntu's packages that need a reboot, with the packages listed, one a
// line, in the same name with ".pkgs" added.
inline constexpr char kRebootRequiredFile[] = "/run/reboot-required";
// What a query is given to answer; it is ended after that.
inline constexpr int kRebootQuerySeconds = 30;
// The reasons kept: a few package names or lines.
inline constexpr size_t kRebootReasons = 20;
// The longest reason kept, in bytes of the line.
inline constexpr size_t kRebootReasonBytes = 200;

struct RebootSignal {
  bool required = false;
  // The packages or lines that say why; empty when none are given.
  std::vector<std::string> reasons;
};

// On Debian and Ubuntu: whether `file` exists, and the packages of its ".pkgs" list. Read without a
// command, on every run. Nothing on other distributions.
std::optional<RebootSignal> ReadRebootRequiredFile(std::string_view distribution,
                                                   const std::string& file = kRebootRequiredFile);

// The distribution's read-only query, for the kernel check: "needs-restarting -r" on RHEL and
// CentOS (exit status 1: required; its "* " lines the reasons), "zypper needs-rebooting" on SLES
// (exit status 102: required). Nothing on other distributions, or when the tool is missing, fails
// or does not answer within kRebootQuerySeconds (a debug record says so).
std::optional<RebootSignal> QueryRebootSignal(std::string_view distribution);

// The reasons of a ".pkgs" list `text`: its lines without the blanks around them, cut to
// kRebootReasonBytes and made valid UTF-8, empty ones and repeats left out, at most kRebootReasons.
std::vector<std::string> RebootPackageList(std::string_view text);

// The reasons of needs-restarting's output `lines`: what follows "* " on its lines (blanks around
// them left out, cut and made valid UTF-8 as a ".pkgs" list), repeats left out, at most
// kRebootReasons.
std::vector<std::string> NeedsRestartingReasons(const std::vector<std::string>& lines);

// The file on Debian and Ubuntu, the query elsewhere: what the kernel check reports.
std::optional<RebootSignal> RebootSignalNow(std::string_view distribution);

}  // namespace cmd
