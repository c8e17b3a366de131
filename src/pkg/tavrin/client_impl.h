#pragma once

#include <expected>
#include <optional>
#include <string>

#include "pkg/tavrin/client.h"
#include "pkg/tavrin/report.h"
#include "platform/error.h"
#include "platform/tls/keypair.h"

namespace tavrin {

// The directory of the node's certificate file, which is named after the certname plus ".pem";
// the key file has the same name in helper::kPrivateKeysDir.
inline constexpr char kCertsDir[] = "/etc/puppetlabs/puppet/ssl/certs";
// The one time limit of a mutual-TLS exchange, reading the reply's body included.
inline constexpr int kRequestTimeoutMillis = 15000;
// The body of the window-close request.
inline constexpr char kCloseWindowBody[] = "{\"comments\": \"server has been updated\"}";

// "https://" + the API host + "/api".
std::string APIBase();

// The management-service client. Mutual-TLS calls load the key pair from `certPath` and `keyPath`
// on every call, before any connection is made.
class Client : public TavrinClient {
 public:
  Client(bool notifyInstallScriptFailure, std::string certPath, std::string keyPath,
         std::string lastRunReportPath = kLastRunReportPath);

  std::expected<Response, platform::Error> CloseServiceWindow(
      const std::string& windowType, const std::string& timezone) override;
  std::expected<Response, platform::Error> FetchServiceWindowStatus() override;
  platform::Status NotifyInstallScriptFailure(const InstallScriptFailureInput& input) override;
  platform::Status ServerPing() override;
  platform::Status UpdatePuppetLastRunReport() override;

  bool notifyInstallScriptFailure() const { return notifyInstallScriptFailure_; }
  const std::string& certPath() const { return certPath_; }
  const std::string& keyPath() const { return keyPath_; }

 private:
  // The node's key pair, loaded and checked afresh; a failure is logged.
  std::expected<tls::KeyPair, platform::Error> getCustomHTTPTransportWithPuppetCerts();
  // One mutual-TLS exchange; failures are logged. Any reply is handed back.
  std::expected<Response, platform::Error> apiCallWithTransport(
      const std::string& url, const std::optional<std::string>& data, const std::string& method);

  const bool notifyInstallScriptFailure_;
  const std::string certPath_;
  const std::string keyPath_;
  const std::string lastRunReportPath_;
};

}  // namespace tavrin
