#include "cmd/tavrin-system-update/wiring.h"

#include "cmd/tavrin-system-update/run.h"

namespace cmd {
namespace {

// Steps whose modules this build does not carry yet: each reports that it is unavailable, so the
// run stops at the service-window check before it changes anything on the host.
class UnavailableHost : public HostPreparation {
 public:
  void LoadOSReleaseEnv() override {}
  void RequireRootUser() override {}
  void RequirePuppetEnv() override {}
  void RequireOSNameEnv() override {}
  std::expected<helper::CertificateManagerCommands, platform::Error> IsSupportedOS() override {
    return helper::CertificateManagerCommands{};
  }
  platform::Status UpdateRepositoryList(const helper::CertificateManagerCommands&) override {
    return Unavailable();
  }
  platform::Status CheckAndInstallCaCertificates(
      const helper::CertificateManagerCommands&) override {
    return Unavailable();
  }
  static platform::Error Unavailable() {
    return platform::Error("host preparation is not available in this build");
  }
};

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

class UnavailableMaintenance : public Maintenance {
 public:
  platform::Status UpdateSystem(const std::string&) override { return Unavailable(); }
  platform::Status GetNumberOfPackageUpdates() override { return Unavailable(); }
  platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent&, bool) override {
    return Unavailable();
  }
  static platform::Error Unavailable() {
    return platform::Error("maintenance steps are not available in this build");
  }
};

}  // namespace

void tavrinSystemUpdate() {
  UnavailableHost host;
  UnavailableManagement management;
  UnavailableMaintenance maintenance;
  RunUpdate(RunDependencies{host, management, maintenance});
}

}  // namespace cmd
