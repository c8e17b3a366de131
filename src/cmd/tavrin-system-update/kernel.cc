#include "cmd/tavrin-system-update/kernel.h"

#include "cmd/tavrin-system-update/run.h"
#include "helper/logger/logger.h"

namespace cmd {
namespace {

std::string Trim(const std::string& s) {
  const char* blanks = " \t\n\r\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

exec::TextResult getInstalledKernel(const std::string& bootDirectory) {
  std::string search =
      "find " + bootDirectory + "/vmlinuz-* | sort -V | tail -n 1 | sed 's|.*vmlinuz-||'";
  std::string line = "/bin/bash -c \"" + search + "\"";
  exec::TextResult r = exec::Pipe::Start(line, exec::Output::kStdoutOnly)->ReadText();
  r.text = Trim(r.text);
  return r;
}

platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot,
                                              const std::string& bootDirectory,
                                              disk::FileSystems& fileSystems) {
  exec::TextResult installed = getInstalledKernel(bootDirectory);
  if (installed.error) {
    logger::Error("error occurred while trying to find kernel", {{"error", *installed.error}});
    return installed.error;
  }
  if (installed.text.empty()) {
    logger::Warn("looks like no kernel is installed on the node");
    return std::nullopt;
  }

  exec::TextResult running = exec::Pipe::Start("uname -r")->ReadText();
  if (running.error) {
    logger::Error("Failed to fetch Running Kernel", {{"error", *running.error}});
    return running.error;
  }
  const std::string runningKernel = Trim(running.text);

  if (auto err = disk::CheckDiskSize(fileSystems)) {
    logger::Error("unable to check disk size", {{"error", *err}});
    return err;
  }

  if (installed.text != runningKernel && reboot) {
    cleanup(puppetService);
    logger::Info("looks like newer kernel is installed, so going ahead with reboot now");
    // Started, not waited for: the system goes down while the run finishes.
    exec::Pipe::Start("reboot --force");
  }
  return std::nullopt;
}

platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService, bool reboot) {
  disk::SystemFileSystems fileSystems;
  return CheckKernelAndRebootIfNeeded(puppetService, reboot, kBootDirectory, fileSystems);
}

}  // namespace cmd
