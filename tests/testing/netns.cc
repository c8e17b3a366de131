/*
 * Builds a private network and file view for the calling process and prepares the mounts a client
 * test usually needs. TrustAndHosts() writes the hosts file and merely describes the binds;
 * EnterNetSandbox() carries them out, so the scratch directory must still exist by then. The first
 * failing step ends the set-up, and earlier steps are not undone.
 */
#include "testing/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/scratch.h"

namespace testutil {
namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<std::string> loopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failure("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> err;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    // The text is built before close(), which could overwrite errno.
    err = failure("SIOCGIFFLAGS lo");
  } else {
    // Adds IFF_UP to the flags just read, so the others keep their values.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = failure("SIOCSIFFLAGS lo");
  }
  close(s);
  return err;
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

std::optional<std::string> EnterNetSandbox(const NetSandbox& sandbox) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failure("unshare");
  // Must precede the mounts below: in a shared tree they would propagate back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("mount --make-rprivate /");
  }
  if (auto err = loopbackUp()) return err;
  for (const auto& [source, target] : sandbox.binds) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return failure("bind " + source + " over " + target);
    }
  }
  // These come after the binds, so a tmpfs over a parent directory hides a file bound inside it.
  for (const auto& target : sandbox.tmpfs) {
    if (mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return failure("tmpfs on " + target);
    }
  }
  return std::nullopt;
}

NetSandbox TrustAndHosts(const std::string& caBundle, const std::vector<std::string>& names,
                         const std::string& scratchDir) {
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& name : names) hosts += "127.0.0.1 " + name + "\n";
  std::string hostsPath = scratchDir + "/hosts";
  WriteTextFile(hostsPath, hosts);
  return NetSandbox{{{caBundle, "/etc/ssl/certs/ca-certificates.crt"}, {hostsPath, "/etc/hosts"}},
                    {}};
}

}  // namespace testutil
