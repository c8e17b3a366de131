#include "cmd/tavrin-system-update/kernel.h"

#include <dirent.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "cmd/tavrin-system-update/bootloader.h"
#include "cmd/tavrin-system-update/laststate.h"
#include "cmd/tavrin-system-update/reboot_signal.h"
#include "cmd/tavrin-system-update/run.h"
#include "cmd/tavrin-system-update/stop.h"
#include "helper/logger/logger.h"
#include "platform/cli/quote.h"
#include "platform/syserror.h"

namespace cmd {
namespace {

constexpr std::string_view kImagePrefix = "vmlinuz-";
// How much of what "uname -r" printed an error quotes, and of a failed reboot's output a record.
constexpr std::size_t kReleaseQuoteBytes = 200;
constexpr std::size_t kRebootOutputBytes = 2000;

std::string Trim(const std::string& s) {
  const char* blanks = " \t\n\r\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The weight of s[pos] in a run of non-digits: '~' sorts before everything, the end of the text
// next, then letters, then every other character.
int order(std::string_view s, std::size_t pos) {
  if (pos == s.size()) return -1;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (isDigit(static_cast<char>(c))) return 0;
  if (isAlpha(static_cast<char>(c))) return c;
  if (c == '~') return -2;
  return c + 256;
}

// Debian's version comparison: runs of non-digits compare character by character, runs of
// digits by their numeric value.
int verrevcmp(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
      int ca = order(a, i), cb = order(b, j);
      if (ca != cb) return ca - cb;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int firstDiff = 0;
    while (i < a.size() && j < b.size() && isDigit(a[i]) && isDigit(b[j])) {
      if (firstDiff == 0) firstDiff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && isDigit(a[i])) return 1;
    if (j < b.size() && isDigit(b[j])) return -1;
    if (firstDiff != 0) return firstDiff;
  }
  return 0;
}

// The length of `s` without a trailing file suffix, the longest match of
// (\.[A-Za-z~][A-Za-z0-9~]*)*$.
std::size_t prefixLength(std::string_view s) {
  std::size_t prefix = 0;
  for (std::size_t i = 0; i < s.size();) {
    prefix = ++i;
    while (i + 1 < s.size() && s[i] == '.' && (isAlpha(s[i + 1]) || s[i + 1] == '~')) {
      for (i += 2; i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '~'); ++i) {
      }
    }
  }
  return prefix;
}

bool isRpmSeparator(char c) { return !isDigit(c) && !isAlpha(c) && c != '~' && c != '^'; }

}  // namespace

int compareRpmVersions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while (i < a.size() && isRpmSeparator(a[i])) ++i;
    while (j < b.size() && isRpmSeparator(b[j])) ++j;
    const bool endA = i == a.size(), endB = j == b.size();
    // '~' sorts before everything, the end included.
    if ((!endA && a[i] == '~') || (!endB && b[j] == '~')) {
      if (endA || a[i] != '~') return 1;
      if (endB || b[j] != '~') return -1;
      ++i;
      ++j;
      continue;
    }
    // '^' sorts after the end but before everything else.
    if ((!endA && a[i] == '^') || (!endB && b[j] == '^')) {
      if (endA) return -1;
      if (endB) return 1;
      if (a[i] != '^') return 1;
      if (b[j] != '^') return -1;
      ++i;
      ++j;
      continue;
    }
    if (endA || endB) break;

    const bool numeric = isDigit(a[i]);
    auto inRun = [numeric](char c) { return numeric ? isDigit(c) : isAlpha(c); };
    std::size_t endRunA = i, endRunB = j;
    while (endRunA < a.size() && inRun(a[endRunA])) ++endRunA;
    while (endRunB < b.size() && inRun(b[endRunB])) ++endRunB;
    // The runs are of different kinds: a number is newer than letters.
    if (endRunB == j) return numeric ? 1 : -1;
    std::string_view runA = a.substr(i, endRunA - i), runB = b.substr(j, endRunB - j);
    if (numeric) {
      // Compared as numbers of any length: without leading zeros, the longer one is larger.
      runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
      runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
      if (runA.size() != runB.size()) return runA.size() > runB.size() ? 1 : -1;
    }
    if (int c = runA.compare(runB); c != 0) return c < 0 ? -1 : 1;
    i = endRunA;
    j = endRunB;
  }
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

bool usesRpmVersionOrder(std::string_view distribution) {
  return distribution == "rhel" || distribution == "centos" || distribution == "sles";
}

int compareKernelVersions(std::string_view a, std::string_view b) {
  std::size_t pa = prefixLength(a), pb = prefixLength(b);
  int r = verrevcmp(a.substr(0, pa), b.substr(0, pb));
  if (r != 0 || (pa == a.size() && pb == b.size())) return r;
  return verrevcmp(a, b);
}

bool isKernelRelease(std::string_view release) {
  // "MAJOR.MINOR" first.
  std::size_t i = 0;
  while (i < release.size() && isDigit(release[i])) ++i;
  if (i == 0 || i >= release.size() || release[i] != '.') return false;
  if (i + 1 >= release.size() || !isDigit(release[i + 1])) return false;
  bool partHasDigit = false;
  for (char c : release) {
    if (c == '.') {
      if (!partHasDigit) return false;
      partHasDigit = false;
    } else if (isDigit(c)) {
      partHasDigit = true;
    } else if (!isAlpha(c) && c != '-' && c != '_' && c != '+') {
      return false;
    }
  }
  return partHasDigit;
}

std::string_view kernelFlavour(std::string_view release) {
  // RHEL names its flavours after a '+' ("+debug", "+64k", "+64k-debug").
  if (std::size_t plus = release.find('+'); plus != std::string_view::npos) {
    return release.substr(plus + 1);
  }
  // Elsewhere the flavour is the '-'-separated parts at the end that start with a letter.
  std::size_t start = release.size();
  for (std::size_t end = release.size(); end > 0;) {
    std::size_t dash = release.rfind('-', end - 1);
    if (dash == std::string_view::npos || dash + 1 >= end || !isAlpha(release[dash + 1])) break;
    start = dash + 1;
    end = dash;
  }
  return release.substr(start);
}

std::expected<std::vector<std::string>, platform::Error> listKernelReleases(
    const std::string& bootDirectory) {
  struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::vector<std::string> releases;
  std::unique_ptr<DIR, DirCloser> dir(opendir(bootDirectory.c_str()));
  if (!dir) {
    // Without a boot directory no kernel is installed; any other failure is the search's.
    if (errno == ENOENT) return releases;
    return std::unexpected(platform::PathError("open", bootDirectory, errno));
  }
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(platform::PathError("readdir", bootDirectory, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (!name.starts_with(kImagePrefix)) continue;
    std::string_view release = name.substr(kImagePrefix.size());
    if (isKernelRelease(release)) releases.emplace_back(release);
  }
  return releases;
}

std::string newestKernel(const std::vector<std::string>& releases, std::string_view distribution,
                         std::string_view runningRelease) {
  const auto compare =
      usesRpmVersionOrder(distribution) ? compareRpmVersions : compareKernelVersions;
  const std::string_view flavour = kernelFlavour(runningRelease);
  auto newestOf = [&](bool sameFlavourOnly) {
    std::string newest;
    for (const std::string& release : releases) {
      if (sameFlavourOnly && kernelFlavour(release) != flavour) continue;
      // Ties in version order go to the name that sorts last byte by byte.
      int c = newest.empty() ? 1 : compare(release, newest);
      if (c > 0 || (c == 0 && release > newest)) newest = release;
    }
    return newest;
  };
  std::string newest = runningRelease.empty() ? "" : newestOf(true);
  return newest.empty() ? newestOf(false) : newest;
}

exec::TextResult getInstalledKernel(const std::string& bootDirectory, std::string_view distribution,
                                    std::string_view runningRelease) {
  auto releases = listKernelReleases(bootDirectory);
  if (!releases) return {"", releases.error()};
  return {newestKernel(*releases, distribution, runningRelease), std::nullopt};
}

std::optional<Kernels> ReadKernels(const std::string& bootDirectory,
                                   std::string_view distribution) {
  struct utsname name {};
  if (::uname(&name) != 0 || !isKernelRelease(name.release)) return std::nullopt;
  auto installed = listKernelReleases(bootDirectory);
  if (!installed || installed->empty()) return std::nullopt;
  return Kernels{name.release, newestKernel(*installed, distribution, name.release)};
}

std::expected<std::optional<Kernels>, platform::Error> FindKernels(
    const std::string& bootDirectory, std::string_view distribution,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto installed = listKernelReleases(bootDirectory);
  if (!installed) {
    logger::Error("error occurred while trying to find kernel", {{"error", installed.error()}});
    return std::unexpected(installed.error());
  }
  if (installed->empty()) {
    logger::Warn("looks like no kernel is installed on the node");
    return std::nullopt;
  }

  // Standard output alone: a warning that every program prints on standard error (a stale
  // preload entry) is not part of the release.
  auto pipe = exec::Pipe::Start("uname -r", exec::Output::kStdoutOnly);
  exec::TextResult running;
  if (deadline) {
    auto within = pipe->ReadTextWithin(*deadline);
    running = within ? std::move(*within)
                     : exec::TextResult{"", platform::Error("uname -r did not end in time")};
  } else {
    running = pipe->ReadText();
  }
  if (running.error) {
    logger::Error("Failed to fetch Running Kernel", {{"error", *running.error}});
    return std::unexpected(*running.error);
  }
  const std::string runningKernel = Trim(running.text);
  // Anything else than one release is no running kernel to compare: it would differ from every
  // image and reboot the node in each window.
  if (!isKernelRelease(runningKernel)) {
    platform::Error err("uname -r printed " +
                        cli::Quote(running.text.substr(0, kReleaseQuoteBytes)) +
                        (running.text.size() > kReleaseQuoteBytes ? "..." : "") +
                        ", which is not a kernel release");
    logger::Error("Failed to fetch Running Kernel", {{"error", err}});
    return std::unexpected(err);
  }
  // The newest image of the running kernel's flavour: an installed debug, real-time or cloud
  // flavour of the same release is not a newer kernel to boot into.
  return Kernels{runningKernel, newestKernel(*installed, distribution, runningKernel)};
}

bool RebootDue(const Kernels& kernels, bool reboot) {
  return kernels.newest != kernels.running && reboot;
}

platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot,
                                              const std::string& bootDirectory,
                                              disk::FileSystems& fileSystems) {
  const char* distribution = std::getenv("ID");
  const std::string_view id = distribution != nullptr ? distribution : "";
  auto found = FindKernels(bootDirectory, id);
  if (!found) return found.error();
  if (!*found) return std::nullopt;
  const Kernels& kernels = **found;
  laststate::Kernels(kernels.running, kernels.newest);
  // Reported beside the kernel; only the kernel decides the reboot. A query is a command: none
  // starts after a stop request.
  if (auto signal = StopRequested() ? ReadRebootRequiredFile(id) : RebootSignalNow(id)) {
    laststate::DistributionReboot(signal->required, signal->reasons);
  }

  if (auto err = disk::CheckDiskSize(fileSystems)) {
    logger::Error("unable to check disk size", {{"error", *err}});
    return err;
  }

  if (RebootDue(kernels, reboot)) {
    // A reboot that came back on the kernel it was to replace would come back on it again: the
    // boot loader starts another one. Not repeated until the kernels change.
    if (laststate::Progress now = laststate::Current(); now.rebootNotTaken && now.lastReboot) {
      const std::string bootDefault = BootLoaderDefault();
      logger::Warn("the reboot into the newest kernel did not take, not rebooting again",
                   {{"running_kernel", kernels.running},
                    {"newest_kernel", kernels.newest},
                    {"launched", runstate::FormatTime(now.lastReboot->at)},
                    {"boot_default", bootDefault}});
      laststate::Outcome("reboot-not-taken");
      laststate::Cause("the node came back on " + kernels.running + " from the reboot into " +
                       kernels.newest + " launched at " + runstate::FormatTime(now.lastReboot->at) +
                       "; boot loader default: " + bootDefault);
      return std::nullopt;
    }
    // The operator's last word: a failing pre-reboot hook keeps the node on its kernel.
    if (!PreRebootHooksAllow()) return std::nullopt;
    cleanup(puppetService);
    logger::Info("looks like newer kernel is installed, so going ahead with reboot now");
    // On disk before the system goes down.
    laststate::RebootLaunching();
    auto launched = exec::Pipe::Start("reboot --force");
    // The one program that may outlive the run: the system goes down while the run finishes.
    launched->LeaveRunning();
    // A reboot command that cannot start, or that gives up (no init to ask), ends at once with a
    // non-zero status. One that is still running after kRebootWait, or that a signal ended (the
    // system going down ends every process), is taken to be bringing the system down; a later
    // run of the same boot tells when it did not.
    auto result = launched->ReadTextWithin(std::chrono::steady_clock::now() + kRebootWait);
    if (result && result->error && (!launched->Started() || launched->ExitStatus() != 0)) {
      std::string output = Trim(result->text);
      if (output.size() > kRebootOutputBytes)
        output = output.substr(output.size() - kRebootOutputBytes);
      if (output == result->error->Text()) output.clear();  // the start error's own line
      if (output.empty()) {
        logger::Error("reboot failed", {{"error", *result->error}});
      } else {
        logger::Error("reboot failed", {{"error", *result->error}, {"output", output}});
      }
      laststate::RebootFailed();
      return platform::Error::Wrap("reboot --force failed", *result->error);
    }
  }
  return std::nullopt;
}

platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot) {
  disk::SystemFileSystems fileSystems;
  return CheckKernelAndRebootIfNeeded(puppetService, reboot, kBootDirectory, fileSystems);
}

}  // namespace cmd
