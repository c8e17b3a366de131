#include "cmd/tavrin-system-update/wiring.h"

#include "cmd/tavrin-system-update/kernel.h"
#include "cmd/tavrin-system-update/run.h"
#include "cmd/tavrin-system-update/update.h"
#include "config/config.h"
#include "helper/os.h"
#include "pkg/security/security.h"

namespace cmd {
namespace {

class SystemHost : public HostPreparation {
 public:
  void LoadOSReleaseEnv() override { helper::LoadOSReleaseEnv(); }
  void RequireRootUser() override { helper::RequireRootUser(); }
  void RequirePuppetEnv() override { helper::RequirePuppetEnv(); }
  void RequireOSNameEnv() override { helper::RequireOSNameEnv(); }
  std::expected<helper::CertificateManagerCommands, platform::Error> IsSupportedOS() override {
    return helper::IsSupportedOS();
  }
  platform::Status UpdateRepositoryList(const helper::CertificateManagerCommands& cmds) override {
    return helper::UpdateRepositoryList(cmds);
  }
  platform::Status CheckAndInstallCaCertificates(
      const helper::CertificateManagerCommands& cmds) override {
    return helper::CheckAndInstallCaCertificates(cmds);
  }
};

// The management service is not carried by this build yet: the window cannot be fetched, so the
// run stops before it changes anything on the host.
class UnavailableManagement : public ManagementService {
 public:
  RunObjects NewRunObjects() override { return RunObjects{}; }
  std::expected<ServiceWindow, platform::Error> GetServiceWindowStatus(
      tavrin::TavrinClient&) override {
    return std::unexpected(platform::Error("management service is not available in this build"));
  }
  platform::Status CloseServiceWindow(tavrin::TavrinClient&, const std::string&,
                                      const std::string&) override {
    return platform::Error("management service is not available in this build");
  }
};

class SystemMaintenance : public Maintenance {
 public:
  platform::Status UpdateSystem(const std::string& distribution) override {
    return cmd::UpdateSystem(distribution);
  }
  platform::Status GetNumberOfPackageUpdates() override {
    std::string host = config::ExporterHost();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";  // an IPv6 address
    security::securityExporter exporter("http://" + host + ":" + std::to_string(kExporterPort));
    return exporter.GetNumberOfPackageUpdates().error;
  }
  platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService,
                                                bool reboot) override {
    return cmd::CheckKernelAndRebootIfNeeded(puppetService, reboot);
  }
};

}  // namespace

void tavrinSystemUpdate() {
  SystemHost host;
  UnavailableManagement management;
  SystemMaintenance maintenance;
  RunUpdate(RunDependencies{host, management, maintenance});
}

}  // namespace cmd
