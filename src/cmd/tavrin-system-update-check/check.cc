/*
 * Works out what an update run started now would meet on this node and prints it as text or JSON.
 * Main parses the flags, RunChecks fills a Report check by check, and Judge turns that into a
 * Verdict whose level becomes the exit status. The checks share the process environment:
 * EnvironmentCheck loads the unit's files into it and later checks read PUPPETCERT, PUPPETPRIVKEY,
 * TAVRIN_FLAGS and ID from there, so their order matters. A check at which the run would end names
 * the step in stopsAt, yet the checks after it still go ahead. PackageChecks and KernelCheck also
 * store findings in the Report itself.
 */
#include "cmd/tavrin-system-update-check/check.h"

#include <fcntl.h>
#include <glob.h>
#include <grpcpp/channel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "cmd/tavrin-system-update-status/status.h"
#include "cmd/tavrin-system-update/kernel.h"
#include "cmd/tavrin-system-update/root.h"
#include "cmd/tavrin-system-update/run.h"
#include "cmd/tavrin-system-update/update.h"
#include "cmd/tavrin-system-update/window.h"
#include "config/build_info.h"
#include "config/config.h"
#include "helper/identity.h"
#include "helper/logger/logger.h"
#include "helper/os.h"
#include "helper/runstate/state.h"
#include "pkg/disk/disk.h"
#include "pkg/puppet/puppet.h"
#include "pkg/security/security.h"
#include "pkg/tavrin/client.h"
#include "pkg/vornel/internal.h"
#include "platform/cli/flags.h"
#include "platform/envfile/envfile.h"
#include "platform/exec/pipe.h"
#include "platform/exec/shellwords.h"
#include "platform/syserror.h"
#include "platform/tls/keypair.h"
#include "platform/tls/pem.h"
#include "rpc/client.h"

namespace check {
namespace {

using Clock = std::chrono::steady_clock;

// The exporter is on the node itself: a few seconds are plenty.
constexpr long kExporterTimeoutMs = 5000;
constexpr char kTimerUnit[] = "tavrin-system-update.timer";

// stat follows symbolic links, so a dangling link counts as absent. A failing stat of another
// kind, such as a directory that may not be searched, gives false too.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An unset variable and one set to nothing both give "". Where the difference matters, as for
// TAVRIN_FLAGS, RunChecks asks getenv itself.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Check Make(std::string name, Status status, std::string detail) {
  Check c;
  c.name = std::move(name);
  c.status = status;
  c.detail = std::move(detail);
  return c;
}

// A Make that also names the step where the run would end. The step may differ from the check's
// name: a failed "flags" check stops at "preconditions". stopReason is left for the caller to fill
// in when it has a shorter text than the detail.
Check Stop(std::string name, Status status, std::string detail, std::string step) {
  Check c = Make(std::move(name), status, std::move(detail));
  c.stopsAt = std::move(step);
  return c;
}

// The last line of a tool's output that says something, for a detail.
std::string LastLine(const std::string& text) {
  // A line of 300 bytes is kept whole; one of 301 becomes its first 300 bytes followed by "...".
  std::string line = cmd::LastLines(text, 1);
  return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

// The text of a small file without waiting on it (a FIFO gives nothing); nothing when it cannot be
// read or is larger than `limit`.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // The type is tested before the open, because opening a FIFO that has no writer would block.
  // stat follows links, so a link to a regular file is still read.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = platform::ReadFile(path, limit);
  if (!text) return std::nullopt;
  return *text;
}

// Runs a read-only command with a time limit: its output, or the reason it gave none.
struct ToolRun {
  std::string output;
  platform::Status error;
  bool timedOut = false;
  // Stays 0 after a time-out as well, so a 0 here means success only when `error` is empty.
  int exitStatus = 0;
};
// With the default, error messages land in `output`, where LastLine can quote them in a detail.
// Callers that parse plain data pass kStdoutOnly, so that a warning is not taken for a package or
// a date.
ToolRun RunTool(const std::string& line, exec::Output output = exec::Output::kMerged) {
  auto pipe = exec::Pipe::Start(line, output);
  auto result = pipe->ReadTextWithin(Clock::now() + std::chrono::seconds(kToolSeconds));
  ToolRun run;
  if (!result) {
    // Left running for now (later commands must still start); Main ends it before exiting.
    run.timedOut = true;
    run.error = platform::Error("did not end within " + std::to_string(kToolSeconds) + " s");
    return run;
  }
  // The text is kept even when the command failed: yum reports pending updates with exit status
  // 100, which counts as an error here although its output is the wanted list.
  run.output = std::move(result->text);
  run.error = std::move(result->error);
  run.exitStatus = pipe->ExitStatus();
  return run;
}

// The newest modification time of the files that `patterns` match; nothing when none exists.
std::optional<std::time_t> NewestFile(const std::vector<std::string>& patterns) {
  std::optional<std::time_t> newest;
  for (const std::string& pattern : patterns) {
    // Zeroed because globfree below runs whether or not glob succeeded. A pattern without a match
    // makes glob return non-zero, and the loop goes on to the next pattern.
    glob_t g{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        struct stat st;
        // A file that vanishes between glob and stat is passed over instead of ending the search.
        if (::stat(g.gl_pathv[i], &st) == 0 && (!newest || st.st_mtime > *newest)) {
          newest = st.st_mtime;
        }
      }
    }
    ::globfree(&g);
  }
  return newest;
}

std::string Join(const std::vector<std::string>& words, const char* separator = ", ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

// The environment of the run: the unit's environment files applied over this process's own, as
// the service manager applies them.
Check EnvironmentCheck() {
  std::vector<std::string> read;
  // The order of the files matters: setenv overwrites, so a name set in both ends with the second
  // file's value. The first file must be readable; the second may be absent, but when it exists
  // and cannot be read the check stops as well.
  for (size_t i = 0; i < std::size(kEnvironmentFiles); ++i) {
    const std::string path = kEnvironmentFiles[i];
    auto entries = envfile::ReadEnvFile(path);
    if (!entries) {
      if (i > 0 && !Exists(path)) continue;  // the second file is optional
      return Stop("environment", Status::kFail,
                  entries.error().Text() + ": the service fails before the program starts",
                  "preconditions");
    }
    for (const auto& [name, value] : *entries) {
      // setenv refuses an empty name or one that contains "=", so such entries are passed over.
      if (name.empty() || name.find('=') != std::string::npos) continue;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    read.push_back(path + " (" + std::to_string(entries->size()) + " settings)");
  }
  return Make("environment", Status::kOk, Join(read));
}

// The preconditions in the run's order, with the run's own texts.
Check PreconditionsCheck(std::optional<helper::CertificateManagerCommands>* cmds) {
  // The tests return at the first failure, so `*cmds` is filled in only when they have all passed.
  // RunChecks relies on that: an empty `cmds` makes it skip the checks that need to know the
  // distribution.
  auto fail = [](const helper::PreconditionFailure& f) {
    return Stop("preconditions", Status::kFail, f.Text(), "preconditions");
  };
  if (auto f = helper::OSReleaseFailure(helper::kOSReleasePath)) return fail(*f);
  if (auto f = helper::PuppetEnvFailure()) return fail(*f);
  if (auto f = helper::OSNameEnvFailure()) return fail(*f);
  auto supported = helper::IsSupportedOS();
  if (!supported) {
    return Stop("preconditions", Status::kFail, "OS not supported: " + supported.error().Text(),
                "preconditions");
  }
  *cmds = *supported;
  // "root" may be stated without a test here, since RunChecks returns before this point when the
  // user is not root.
  return Make("preconditions", Status::kOk,
              "root, PUPPETCERT and PUPPETPRIVKEY set, " + Env("NAME") + " (ID " + Env("ID") +
                  ") supported");
}

// The agent's disable lock, as the run reads it.
Check AgentLockCheck() {
  const std::string path = cmd::kAgentDisabledLockFile;
  if (!Exists(path)) return Make("agent-lock", Status::kOk, "the agent is not disabled");
  auto text = ReadSmallFile(path, cmd::kLockFileLimit);
  if (text && cmd::IsOwnDisableLock(*text)) {
    return Make("agent-lock", Status::kWarn,
                "left disabled by an earlier run of this program: the run enables it again");
  }
  // A lock that ReadSmallFile gives no text for (not a regular file, too large, unreadable) still
  // counts as someone else's: the check stops, just without a message in the detail.
  auto message = text ? cmd::DisableMessage(*text) : std::nullopt;
  Check c =
      Stop("agent-lock", Status::kFail,
           "disabled by someone else" + (message ? ": " + *message : std::string()), "agent-lock");
  c.stopReason = "the agent is disabled by someone else";
  return c;
}

// A catalog run in progress, which the run waits for.
Check AgentRunCheck(const std::string& certname) {
  const std::string lock = puppet::kAgentLockFile;
  if (!Exists(lock)) return Make("agent-run", Status::kOk, "no catalog run in progress");
  puppet::Service service(nullptr, nullptr, certname);
  if (auto pid = service.StaleLockPid()) {
    return Make("agent-run", Status::kWarn,
                "stale catalog-run lock (process " + std::to_string(*pid) +
                    " is no agent): the run does not wait for it");
  }
  return Make("agent-run", Status::kOk,
              "a catalog run is in progress: the run waits up to " +
                  std::to_string(cmd::kAgentWaitSeconds) + " s for it");
}

Check WindowCheck(tavrin::TavrinClient& client) {
  auto window = cmd::GetServiceWindowStatus(client);
  if (!window) {
    Check c = Stop("window", Status::kFail, "unreadable: " + window.error().Text(), "window");
    c.stopReason = "unreadable: " + window.error().Text();
    return c;
  }
  std::string kind = "type " + (window->WindowType.empty() ? "(none)" : window->WindowType) +
                     ", zone " + (window->Timezone.empty() ? "(none)" : window->Timezone);
  // A closed window is an ordinary state, hence kOk, but the run would still end here, hence Stop.
  // Status and stopsAt are independent: one tells whether something is wrong, the other how far
  // the run gets.
  if (!window->IsWindowOpen) {
    Check c = Stop("window", Status::kOk, "closed now (" + kind + ")", "window");
    c.stopReason = "closed now";
    return c;
  }
  return Make("window", Status::kOk, "open now (" + kind + ")");
}

// Connects to the log-stream server and completes the TLS handshake within the stream's own bound;
// opens no stream.
Check LogStreamCheck() {
  // Problems below give kWarn and no stop, because the run carries on without streaming when the
  // server cannot be reached.
  rpc::SilenceLibraryLogs();
  const std::string target = config::ApiHost() + ":" + std::to_string(vornel::kLogStreamPort);
  auto hostPort = vornel::splitHostPort(target);
  if (!hostPort) return Make("log-stream", Status::kWarn, "invalid target \"" + target + "\"");
  auto creds = vornel::getTLSDialOption(false);
  if (!creds) return Make("log-stream", Status::kWarn, creds.error().Text());
  vornel::Dialer dialer;
  dialer.creds = *creds;
  dialer.tls = true;
  dialer.host = hostPort->first;
  dialer.port = hostPort->second;
  const auto start = Clock::now();
  auto channel = vornel::dial(dialer, start + vornel::kConnectTimeout);
  if (!channel) {
    return Make("log-stream", Status::kWarn, target + " unreachable: " + channel.error().Text());
  }
  // Dialling and the handshake share one time limit, so the wait gets what dialling left over.
  // Were the limit 10 s and dialling took 3 s, 7 s would remain; at zero or less the wait is not
  // tried and the check reports no connection.
  const auto bound = vornel::kConnectTimeout -
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The remainder is measured on the steady clock, which a change of the system time does not
  // disturb, and is turned into a system_clock deadline only for the gRPC call.
  const bool connected =
      bound.count() > 0 && (*channel)->WaitForConnected(std::chrono::system_clock::now() + bound);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!connected) {
    return Make("log-stream", Status::kWarn,
                target + ": no TLS connection within " +
                    rpc::DurationText(vornel::kConnectTimeout) +
                    " (the run's commands go unstreamed)");
  }
  return Make("log-stream", Status::kOk,
              target + ": TLS connection made in " + std::to_string(took) + " ms");
}

Check ExporterCheck() {
  std::string host = config::ExporterHost();
  // Without brackets the address could not be told from the port: "::1" has to become "[::1]"
  // before ":" and the port are added.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // an IPv6 address
  const std::string url = "http://" + host + ":" + std::to_string(cmd::kExporterPort);
  security::securityExporter exporter(url, kExporterTimeoutMs);
  auto answer = exporter.GetNumberOfPackageUpdates();
  // Two different failures: `error` is set when the request itself went wrong, while an empty
  // `result` without an error means that the exporter did answer, but not with figures.
  if (answer.error) return Make("exporter", Status::kWarn, url + ": " + answer.error->Text());
  if (!answer.result) return Make("exporter", Status::kWarn, url + ": answered with an error");
  return Make("exporter", Status::kOk,
              std::to_string(answer.result->TotalNumberOfPackagesWithUpdate) +
                  " packages with updates" +
                  (answer.result->HasKernelUpdate ? ", a kernel update among them" : ""));
}

Check CaCertificatesCheck(const helper::CertificateManagerCommands& cmds) {
  const auto deadline = Clock::now() + std::chrono::seconds(kToolSeconds);
  // A false result does not tell a missing package from a check that failed or ran out of time,
  // which is why the warning below names both.
  if (helper::IsCaCertificateInstalled(cmds.checkCACertificatesCmd, deadline)) {
    return Make("ca-certificates", Status::kOk, "installed (" + cmds.checkCACertificatesCmd + ")");
  }
  return Make("ca-certificates", Status::kWarn,
              "not installed or not checkable (" + cmds.checkCACertificatesCmd +
                  "): the run would run \"" + cmds.installCACertificatesCmd + "\"");
}

// PackageChecks sends an ID that neither this nor IsRedHat accepts down its zypper branches. A new
// distribution that PendingQuery knows must therefore be added here or below unless it uses
// zypper.
bool IsDebian(const std::string& id) { return id == "debian" || id == "ubuntu"; }
bool IsRedHat(const std::string& id) { return id == "rhel" || id == "centos"; }

// Pending updates, held packages and the age of the metadata they come from.
void PackageChecks(const std::string& id, Report& report) {
  auto query = PendingQuery(id);
  // Returning here leaves out the "held" and "metadata" checks too, as their file lists also
  // depend on the package tool.
  if (!query) {
    report.checks.push_back(Make("pending", Status::kSkip, "no package query for ID " + id));
    return;
  }
  // Filled by the apt parser alone; for yum and zypper it stays empty and the loops over it do
  // nothing.
  std::vector<std::string> keptBack;
  ToolRun run = RunTool(*query);
  bool ok = false;
  std::string problem;
  if (run.timedOut) {
    problem = "\"" + *query + "\" " + run.error->Text() + " (another process may hold its lock)";
  } else if (IsDebian(id)) {
    ok = !run.error;
    if (ok) report.pending = ParseAptSimulation(run.output, &keptBack);
  } else if (IsRedHat(id)) {
    // 100: updates are available; 0: none; 200: another process holds the lock.
    ok = !run.error || run.exitStatus == 100;
    // `ok` is false for 200, and the text set here keeps the general message further down from
    // replacing it. The same goes for zypper's 7.
    if (run.exitStatus == 200) problem = "yum is locked by another process";
    if (ok) {
      report.pending = ParseYumCheckUpdate(run.output);
      // A second query only to learn the installed versions, since yum's list names the new ones.
      // When it fails, the pending list stands and `from` is left unset.
      ToolRun installed = RunTool(kRpmInstalledQuery, exec::Output::kStdoutOnly);
      if (!installed.error) {
        auto packages = ParseRpmInstalled(installed.output);
        for (Pending& p : report.pending) {
          for (const RpmPackage& r : packages) {
            // There is no break, so with several installed versions of one name, as kernels often
            // have, `from` ends as the last one that rpm listed.
            if (r.name == p.name) p.from = r.version;
          }
        }
      }
    }
  } else {
    // zypper's informational exit statuses: updates, security patches, reboot, restart of zypper.
    ok = !run.error || (run.exitStatus >= 100 && run.exitStatus <= 103);
    if (run.exitStatus == 7) problem = "zypper is locked by another process";
    if (ok) report.pending = ParseZypperListUpdates(run.output);
  }
  if (!ok && problem.empty()) {
    problem = "\"" + *query + "\": " + (run.error ? run.error->Text() : "failed");
    if (std::string last = LastLine(run.output); !last.empty()) problem += ": " + last;
  }
  if (ok) {
    // Tells an empty pending list that was really obtained from one that is empty because the
    // query failed.
    report.pendingKnown = true;
    std::vector<std::string> kernels;
    for (const Pending& p : report.pending) {
      if (IsKernelPackage(p.name)) kernels.push_back(p.name);
    }
    std::string detail = std::to_string(report.pending.size()) + " pending (" + *query + ")";
    if (!kernels.empty()) detail += ", kernel: " + Join(kernels);
    if (!keptBack.empty()) detail += ", kept back: " + Join(keptBack);
    report.checks.push_back(Make("pending", Status::kOk, detail));
  } else {
    report.checks.push_back(Make("pending", Status::kWarn, problem));
  }

  // What keeps packages at their version, as the run's tool honours it.
  std::vector<std::string> held;
  std::vector<std::string> patterns;
  if (IsDebian(id)) {
    if (auto status = ReadSmallFile(std::string(cmd::kDpkgDatabaseDir) + "/status", 256 << 20)) {
      for (const DpkgPackage& p : ParseDpkgStatus(*status)) {
        if (p.held) held.push_back(p.name);
      }
    }
  } else if (IsRedHat(id)) {
    // Both tools' configurations are read whichever is installed; a file that does not exist adds
    // nothing.
    std::vector<std::string> files = {"/etc/yum.conf", "/etc/dnf/dnf.conf"};
    glob_t g{};
    if (::glob("/etc/yum.repos.d/*.repo", 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    for (const auto& f : files) {
      if (auto text = ReadSmallFile(f, 1 << 20)) {
        for (auto& p : ParseYumExcludes(*text)) patterns.push_back(std::move(p));
      }
    }
    for (const char* f :
         {"/etc/dnf/plugins/versionlock.list", "/etc/yum/pluginconf.d/versionlock.list"}) {
      if (auto text = ReadSmallFile(f, 1 << 20)) {
        for (auto& p : ParseVersionlockList(*text)) patterns.push_back(std::move(p));
      }
    }
    held = patterns;
  } else {
    if (auto text = ReadSmallFile("/etc/zypp/locks", 1 << 20)) patterns = ParseZyppLocks(*text);
    held = patterns;
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. The same
  // exclusion found in both yum.conf and dnf.conf is then listed once.
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  report.held = held;
  std::set<std::string> heldPending;
  for (const std::string& name : held) {
    // apt leaves a held package out of the upgrade and lists it as kept back, so looking through
    // the pending list alone would miss it.
    for (const std::string& kept : keptBack) {
      if (MatchesPattern(name, kept)) heldPending.insert(kept);
    }
    // yum and zypper entries may be patterns, hence MatchesPattern and not a plain comparison. The
    // set keeps a package that two patterns match from being listed twice.
    for (const Pending& p : report.pending) {
      if (MatchesPattern(name, p.name)) heldPending.insert(p.name);
    }
  }
  report.heldPending.assign(heldPending.begin(), heldPending.end());
  if (held.empty()) {
    report.checks.push_back(Make("held", Status::kOk, "no held or locked packages"));
  } else if (!report.heldPending.empty()) {
    report.checks.push_back(Make("held", Status::kWarn,
                                 Join(report.heldPending) +
                                     " held with an update that the run "
                                     "leaves out (held: " +
                                     Join(held) + ")"));
  } else {
    report.checks.push_back(Make("held", Status::kOk, "held: " + Join(held)));
  }

  // The newest matching file sets the age, so one freshly refreshed repository is enough to make
  // the metadata count as recent.
  std::vector<std::string> metadata;
  if (IsDebian(id)) {
    metadata = {"/var/lib/apt/lists/*Release"};
  } else if (IsRedHat(id)) {
    metadata = {"/var/cache/dnf/*/repodata/repomd.xml", "/var/cache/yum/*/*/*/repomd.xml",
                "/var/cache/yum/*/repomd.xml"};
  } else {
    metadata = {"/var/cache/zypp/raw/*/repodata/repomd.xml"};
  }
  auto newest = NewestFile(metadata);
  if (!newest) {
    report.checks.push_back(
        Make("metadata", Status::kWarn, "no package metadata found (" + metadata.front() + ")"));
  } else {
    // Division drops the fraction: 47 h 59 min gives "47 hours", 48 h gives "2 days" and 71 h
    // still "2 days". A file dated in the future gives a negative age, shown as 0 hours.
    const long ageHours = static_cast<long>((std::time(nullptr) - *newest) / 3600);
    const std::string age = ageHours >= 48 ? std::to_string(ageHours / 24) + " days"
                                           : std::to_string(std::max(0L, ageHours)) + " hours";
    // Compared in hours and not in the rounded days of the text: with a limit of 7 days, 167 hours
    // would pass and 168 would warn.
    const bool old = ageHours >= 24L * kMetadataWarningDays;
    report.checks.push_back(
        Make("metadata", old ? Status::kWarn : Status::kOk,
             age + " old" +
                 (old ? ": the pending list may be out of date (the run refreshes it)" : "")));
  }
}

Check KernelCheck(const std::string& id, bool reboot, Report& report) {
  auto found =
      cmd::FindKernels(cmd::kBootDirectory, id, Clock::now() + std::chrono::seconds(kToolSeconds));
  if (!found) {
    // The kernel check fails after the window is closed: that window is used up, no reboot.
    return Make("kernel-check", Status::kWarn, found.error().Text());
  }
  // `found` has three outcomes: an error (above), a successful search that met no kernel image,
  // and a pair of running and newest kernel.
  if (!*found) {
    return Make("kernel-check", Status::kOk, "no kernel image in /boot: the run would not reboot");
  }
  const cmd::Kernels& k = **found;
  // Stored before the disk check, so that the report shows both versions even when that check
  // fails.
  report.kernel = Kernel{k.running, k.newest};
  disk::SystemFileSystems fileSystems;
  auto diskError = disk::CheckDiskSize(fileSystems);
  const bool newer = k.newest != k.running;
  if (diskError) {
    // Too little disk space is a failure only when it blocks a reboot that is due; otherwise it is
    // a warning. rebootDue is not set here, because that reboot would not take place.
    if (cmd::RebootDue(k, reboot)) {
      return Make("kernel-check", Status::kFail,
                  "a reboot into " + k.newest + " is due but blocked: " + diskError->Text());
    }
    return Make("kernel-check", Status::kWarn,
                "running " + k.running + "; the kernel check would fail: " + diskError->Text());
  }
  if (cmd::RebootDue(k, reboot)) {
    report.rebootDue = true;
    return Make("kernel-check", Status::kOk,
                "running " + k.running + ": would reboot into " + k.newest);
  }
  if (newer) {
    return Make("kernel-check", Status::kOk,
                "running " + k.running + ", newest " + k.newest + ": no reboot (--reboot=false)");
  }
  return Make("kernel-check", Status::kOk, "running the newest kernel " + k.running);
}

Check LastRunCheck() {
  const std::string path = runstate::FilePath();
  auto state = runstate::Load(path);
  // Only a missing file means that no run was recorded. A state file that exists but does not load
  // goes on to Judge and ends as a warning.
  if (!state && !Exists(path)) return Make("last-run", Status::kSkip, "no run recorded yet");
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  status::Verdict v = status::Judge(state, now, status::Limits{}, Exists(runstate::kFreezeFile));
  // The status depends only on whether the state could be loaded. What Judge thinks of the last
  // run shows in the summary text and does not raise this check's status.
  return Make("last-run", state ? Status::kOk : Status::kWarn, v.summary);
}

// The timer's next start, from systemd when it runs the node.
Check TimerCheck() {
  // This directory exists only where systemd is the running init, so systemctl is not tried
  // elsewhere, for instance in most containers.
  if (!Exists("/run/systemd/system")) {
    return Make("timer", Status::kSkip, "systemd is not running: no timer to ask");
  }
  ToolRun run =
      RunTool(std::string("systemctl show --property=NextElapseUSecRealtime --value ") + kTimerUnit,
              exec::Output::kStdoutOnly);
  if (run.error) return Make("timer", Status::kSkip, "systemctl: " + run.error->Text());
  std::string next = cmd::LastLines(run.output, 1);
  if (next.empty()) return Make("timer", Status::kWarn, std::string(kTimerUnit) + " is not active");
  return Make("timer", Status::kOk, "next start " + next);
}

}  // namespace

// Finds out what TAVRIN_FLAGS does by giving it to the run's real parser, with hooks that merely
// note that a run would have begun. `*reboot` is true from the start and stays so on a failure, so
// KernelCheck gets a value in either case; after a successful parse it is what the flags say.
Check FlagsCheck(bool set, const std::string& value, bool* reboot) {
  *reboot = true;
  if (!set) return Make("flags", Status::kOk, "TAVRIN_FLAGS not set");
  // The unit passes $TAVRIN_FLAGS unbraced: one argument per blank-separated word.
  std::vector<std::string> words;
  std::istringstream in(value);
  for (std::string w; in >> w;) words.push_back(w);
  // The run's own parser on `args`: its exit status, and whether it would go on to a run. The
  // registry keys are bound to the flags of the last call while `root` lives.
  bool ran = false;
  std::ostringstream out, err;
  std::unique_ptr<cmd::RootCommand> root;
  auto parse = [&](const std::vector<std::string>& args) {
    ran = false;
    out.str("");
    err.str("");
    root = std::make_unique<cmd::RootCommand>();
    cmd::RootCommand::Hooks hooks{[](bool) {}, [&ran] { ran = true; }};
    return root->Execute(args, out, err, hooks);
  };
  // A long flag that the run takes without a value, followed by a word that reads as a boolean:
  // the word is no value of the flag ("--reboot false" leaves rebooting on).
  std::optional<size_t> bareBoolean;
  // With "--reboot false", word 0 has no "=", word 1 parses as a boolean, and "--reboot" alone is
  // accepted and leads to a run, so bareBoolean becomes 0. The size test leaves out a bare "--".
  // The probing parse comes last in the condition, so it is made only for likely words, and the
  // first hit ends the loop.
  for (size_t i = 0; i + 1 < words.size() && !bareBoolean; ++i) {
    if (words[i].starts_with("--") && words[i].size() > 2 &&
        words[i].find('=') == std::string::npos && cli::ParseBool(words[i + 1]) &&
        parse({words[i]}) == 0 && ran) {
      bareBoolean = i;
    }
  }
  // The whole list has to be parsed after the probes above: DoReboot and GetDebug below read the
  // flags of the latest parse, which would otherwise be those of a single word.
  const int status = parse(words);
  const std::string shown = "TAVRIN_FLAGS=\"" + value + "\"";
  if (status != 0) {
    std::string first = err.str().substr(0, err.str().find('\n'));
    return Stop("flags", Status::kFail, shown + ": " + first, "preconditions");
  }
  // Flags such as --help or --version parse with status 0 but never reach the hook, so the service
  // would end without updating anything.
  if (!ran) {
    return Stop("flags", Status::kFail, shown + ": the program would only print and exit",
                "preconditions");
  }
  *reboot = config::DoReboot();
  std::vector<std::string> effects;
  effects.push_back(*reboot ? "rebooting on" : "rebooting off");
  if (config::GetDebug()) effects.push_back("debug records");
  if (bareBoolean) {
    const std::string& flag = words[*bareBoolean];
    const std::string& word = words[*bareBoolean + 1];
    return Make("flags", Status::kWarn,
                shown + ": \"" + flag + " " + word + "\" leaves " + flag +
                    " true (a value goes after \"=\": " + flag + "=" + word + "); " +
                    Join(effects));
  }
  return Make("flags", Status::kOk, shown + ": " + Join(effects));
}

Check CertificateCheck(X509* certificate, std::time_t now) {
  int days = 0, seconds = 0;
  const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  // X509_cmp_time gives 1 when the certificate's time is later than `now`, -1 when it is earlier
  // or equal, and 0 on an error. A certificate whose end is exactly `now` is thus expired, and an
  // error falls through to the ASN1_TIME_diff step.
  if (X509_cmp_time(notBefore, &now) > 0) {
    return Make("certificate", Status::kFail, "not valid yet");
  }
  if (X509_cmp_time(notAfter, &now) < 0) return Make("certificate", Status::kFail, "expired");
  ASN1_TIME* current = ASN1_TIME_set(nullptr, now);
  // `days` holds whole days and `seconds` the rest: with 36 hours left they are 1 and 43200, and
  // the text says 1 day's worth. The temporary time is freed before the result is looked at, so no
  // return path leaks it.
  const bool diffed = current != nullptr && ASN1_TIME_diff(&days, &seconds, current, notAfter) == 1;
  ASN1_TIME_free(current);
  if (!diffed) return Make("certificate", Status::kWarn, "expiry unreadable");
  if (days < kCertificateWarningDays) {
    return Make("certificate", Status::kWarn, "expires in " + std::to_string(days) + " days");
  }
  return Make("certificate", Status::kOk, "valid for " + std::to_string(days) + " more days");
}

Report RunChecks() {
  Report report;
  // The run's own search path for the tools; the tools' own texts, which the parsers read; a tool
  // whose lock another process holds fails at once instead of waiting.
  ::setenv("PATH", cmd::kRunPath, 1);
  ::setenv("LC_ALL", "C", 1);
  ::setenv("ZYPP_LOCK_TIMEOUT", "0", 1);

  // Without root the other results would say little about the real run, so the report goes back
  // with `unknown` set and no checks in it.
  if (auto f = helper::RootUserFailure(helper::kPasswdPath, ::getuid())) {
    report.unknown = f->Text();
    return report;
  }
  auto& checks = report.checks;

  if (Exists(runstate::kFreezeFile)) {
    Check c = Stop("freeze", Status::kWarn,
                   std::string(runstate::kFreezeFile) + " present: the timer's runs are skipped",
                   "freeze");
    c.stopReason = "present";
    checks.push_back(c);
  } else {
    checks.push_back(Make("freeze", Status::kOk, "no freeze file"));
  }
  checks.push_back(EnvironmentCheck());
  // As the run: its own search path, whatever the environment files say.
  ::setenv("PATH", cmd::kRunPath, 1);
  bool reboot = true;
  checks.push_back(
      FlagsCheck(std::getenv("TAVRIN_FLAGS") != nullptr, Env("TAVRIN_FLAGS"), &reboot));

  std::optional<helper::CertificateManagerCommands> cmds;
  checks.push_back(PreconditionsCheck(&cmds));
  const std::string id = Env("ID");

  // Identity: the certname and customer id, the certificate's validity and its key.
  auto certname = helper::FindCertname(helper::kPrivateKeysDir);
  if (!certname) {
    checks.push_back(
        Stop("identity", Status::kFail, "failed to find certname, exiting", "agent-lock"));
  } else if (certname->empty()) {
    checks.push_back(Make("identity", Status::kFail,
                          "no certname from " + Env("PUPPETCERT") + ": " + logger::LastError()));
  } else {
    const std::string customer = helper::CustomerIDOf(*certname);
    checks.push_back(Make(
        "identity", customer.empty() ? Status::kWarn : Status::kOk,
        "certname " + *certname + ", customer id " + (customer.empty() ? "(none)" : customer)));
  }
  const std::string certPath = Env("PUPPETCERT"), keyPath = Env("PUPPETPRIVKEY");
  if (std::getenv("PUPPETCERT") == nullptr || std::getenv("PUPPETPRIVKEY") == nullptr) {
    checks.push_back(Make("certificate", Status::kSkip, "PUPPETCERT or PUPPETPRIVKEY not set"));
    checks.push_back(Make("key", Status::kSkip, "PUPPETCERT or PUPPETPRIVKEY not set"));
  } else {
    auto data = platform::ReadFile(certPath, 1 << 20);
    std::optional<tls::PEMBlock> block = data ? tls::DecodeFirstPEM(*data) : std::nullopt;
    // A read error and a file without a PEM block are put into the same std::expected that
    // ParseCertificate returns, so one test below covers the three ways to fail.
    auto cert =
        block ? tls::ParseCertificate(block->bytes)
              : std::expected<tls::X509Ptr, platform::Error>(std::unexpected(
                    platform::Error(data ? "no certificate in " + certPath : data.error().Text())));
    checks.push_back(cert ? CertificateCheck(cert->get(), std::time(nullptr))
                          : Make("certificate", Status::kFail, cert.error().Text()));
    // Loads both files afresh, independently of the validity check: an expired certificate can
    // still match its key, and the two are reported separately.
    auto pair = tls::LoadX509KeyPair(certPath, keyPath);
    checks.push_back(pair ? Make("key", Status::kOk, "matches the certificate")
                          : Make("key", Status::kFail, pair.error().Text()));
  }

  checks.push_back(AgentLockCheck());

  if (certname && !certname->empty()) {
    std::unique_ptr<tavrin::TavrinClient> client = tavrin::NewTavrinClient(false);
    checks.push_back(WindowCheck(*client));
  } else {
    checks.push_back(Stop("window", Status::kSkip, "no certname to ask for", "window"));
  }
  checks.push_back(LogStreamCheck());
  checks.push_back(ExporterCheck());

  if (cmds) {
    checks.push_back(CaCertificatesCheck(*cmds));
  } else {
    checks.push_back(Make("ca-certificates", Status::kSkip, "unsupported distribution"));
  }
  // Runs without a certname too; value_or then passes an empty one.
  checks.push_back(AgentRunCheck(certname.value_or("")));
  if (IsDebian(id)) {
    checks.push_back(cmd::DpkgInterrupted(cmd::kDpkgDatabaseDir)
                         ? Make("dpkg", Status::kWarn,
                                "interrupted: the run repairs it first with dpkg --configure -a")
                         : Make("dpkg", Status::kOk, "not interrupted"));
  }
  if (cmds) {
    PackageChecks(id, report);
  } else {
    checks.push_back(Make("pending", Status::kSkip, "unsupported distribution"));
  }
  // Needs `reboot` from FlagsCheck, and runs even when the distribution is unsupported and the
  // package checks were skipped.
  checks.push_back(KernelCheck(id, reboot, report));
  checks.push_back(LastRunCheck());
  checks.push_back(TimerCheck());
  return report;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  cli::FlagSet flags;
  flags.AddBool("json", 0, false, "Print the report as one JSON document");
  flags.AddBool("debug", 0, false, "Write the records of the run's code to standard error");
  flags.AddBool("version", 'v', false, "Print version and exit");
  flags.AddBool("help", 'h', false, std::string("help for ") + kCommandName);
  auto usage = [&] {
    return std::string(
               "Reports what an update run started now would do, without changing the "
               "node.\n\nUsage:\n  ") +
           kCommandName + " [flags]\n\nFlags:\n" + flags.FlagUsages();
  };
  auto positional = flags.Parse(args);
  std::string bad;
  if (!positional) {
    bad = positional.error();
  } else if (!positional->empty()) {
    bad = "unexpected argument \"" + positional->front() + "\"";
  }
  // Bad usage ends with kUnknown, so a monitoring caller does not mistake it for a finding about
  // the node. When both are given, --help wins over --version.
  if (!bad.empty()) {
    err << "Error: " << bad << "\n" << usage();
    return static_cast<int>(Level::kUnknown);
  }
  if (flags.GetBool("help")) {
    out << usage();
    return 0;
  }
  if (flags.GetBool("version")) {
    out << kCommandName << " " << config::kVersion << "\n";
    return 0;
  }
  // The run's code writes records as it goes; they are the run's, not this report's, and go to
  // standard error only with --debug.
  const bool debug = flags.GetBool("debug");
  // Has to be in place before RunChecks and stay until the end of Main. The writer captures
  // `debug` by value, and the "(void)!" discards write's result, so a closed standard error does
  // not disturb the report.
  logger::ScopedLogger quiet(std::make_unique<logger::Logger>(
      logger::Level::kDebug, logger::Logger::Writer([debug](std::string_view record) {
        if (debug) (void)!::write(2, record.data(), record.size());
      })));
  Report report = RunChecks();
  // A tool given up on is not left behind.
  exec::EndRunning();
  Verdict verdict = Judge(report);
  out << (flags.GetBool("json") ? Json(report, verdict) : Human(report, verdict));
  return static_cast<int>(verdict.level);
}

}  // namespace check
