#include "cmd/tavrin-system-update/laststate.h"
#include "cmd/tavrin-system-update/wiring.h"

#include "cmd/tavrin-system-update/kernel.h"
#include "cmd/tavrin-system-update/run.h"
#include "cmd/tavrin-system-update/stop.h"
#include "cmd/tavrin-system-update/update.h"
#include "cmd/tavrin-system-update/window.h"
#include "config/config.h"
#include "helper/os.h"
#include "pkg/puppet/puppet.h"
#include "pkg/security/security.h"
#include "pkg/tavrin/client.h"
#include "pkg/vornel/vornel.h"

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
    // A stop during the check lets it finish; the install then does not start.
    return helper::CheckAndInstallCaCertificates(cmds, [] { return StopRequested(); });
  }
};

// The agent control's view of the log-stream runner.
class StreamedCommands : public puppet::RemoteLogger {
 public:
  explicit StreamedCommands(std::shared_ptr<vornel::Vornel> runner) : runner_(std::move(runner)) {}
  void RemoteLogTavrin(const std::vector<std::string>& command,
                       const std::string& certname) override {
    runner_->RemoteLogTavrin(command, certname);
  }

 private:
  // Shared ownership keeps the runner alive for as long as this adapter exists, even after
  // NewRunObjects has returned.
  std::shared_ptr<vornel::Vornel> runner_;
};

class SystemManagement : public ManagementService {
 public:
  RunObjects NewRunObjects() override {
    std::shared_ptr<tavrin::TavrinClient> client = tavrin::NewTavrinClient(false);
    // Output that did not reach the log server is said in the last-run state.
    vornel::SetStreamTroubleObserver(&laststate::LogStreamTrouble);
    auto runner = std::make_shared<StreamedCommands>(vornel::NewVornel(client));
    return RunObjects{client, puppet::NewService(client, runner)};
  }
  std::expected<ServiceWindow, platform::Error> GetServiceWindowStatus(
      tavrin::TavrinClient& client) override {
    return cmd::GetServiceWindowStatus(client);
  }
  platform::Status CloseServiceWindow(tavrin::TavrinClient& client, const std::string& windowType,
                                      const std::string& timezone) override {
    return cmd::CloseServiceWindow(client, windowType, timezone);
  }
};

class SystemMaintenance : public Maintenance {
 public:
  platform::Status UpdateSystem(const std::string& distribution) override {
    return cmd::UpdateSystem(distribution);
  }
  std::expected<std::optional<std::int64_t>, platform::Error> GetNumberOfPackageUpdates() override {
    std::string host = config::ExporterHost();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";  // an IPv6 address
    security::securityExporter exporter("http://" + host + ":" + std::to_string(kExporterPort));
    auto answer = exporter.GetNumberOfPackageUpdates();
    if (answer.error) return std::unexpected(*answer.error);
    // Neither an error nor a result is a success without a number, which the caller can tell from
    // a count of 0.
    if (!answer.result) return std::optional<std::int64_t>();
    return answer.result->TotalNumberOfPackagesWithUpdate;
  }
  platform::Status CheckKernelAndRebootIfNeeded(puppet::Agent& puppetService,
                                                bool reboot) override {
    return cmd::CheckKernelAndRebootIfNeeded(puppetService, reboot);
  }
};

}  // namespace

void tavrinSystemUpdate() {
  // The adapters live on this stack frame, so they are declared before deps and have to outlast
  // the RunUpdate call.
  SystemHost host;
  SystemManagement management;
  SystemMaintenance maintenance;
  RunDependencies deps{host, management, maintenance};
  deps.statePlaces = laststate::FromEnvironment();
  RunUpdate(deps);
}

}  // namespace cmd
