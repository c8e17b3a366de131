#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testutil {

// The dev services' test certificates, made once per test process with
// tests/devservices/make_certs.sh for the given API host. Files are named as that script says.
class DevCerts {
 public:
  // The certificates for `apiHost`; made on first use. Fails the current test when they cannot be
  // made, and then names a directory that holds none.
  static const DevCerts& For(const std::string& apiHost);

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A dev service running as a child process, ended (SIGTERM, then waited for) when the object
// goes away.
class ServiceProcess {
 public:
  // Runs argv and waits, at most `ready`, for a line "listening PORT" on its standard output.
  static std::expected<ServiceProcess, std::string> Start(
      const std::vector<std::string>& argv, std::chrono::seconds ready = std::chrono::seconds(20));

  ServiceProcess(ServiceProcess&& other) noexcept;
  ServiceProcess& operator=(ServiceProcess&&) = delete;
  ~ServiceProcess();

  int port() const { return port_; }

 private:
  ServiceProcess(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_ = -1;
  int port_ = 0;
};

// How the management dev service (tests/devservices/management.py) is started.
struct ManagementServiceConfig {
  std::string certsHost{};            // the API host the certificates were made for
  std::string serverCert = "server";  // certificate base name: server, wronghost, untrusted
  std::string clientCert = "required";
  nlohmann::json routes = nlohmann::json::object();
  std::string routesPath{};  // where the routes file is written
  std::string recordPath{};  // where the service keeps its record
  int port = 443;
  bool plain = false;  // plain HTTP instead of TLS
};

// Starts the management dev service on 127.0.0.1.
std::expected<ServiceProcess, std::string> StartManagementService(
    const ManagementServiceConfig& config);

// How the TLS server that names its acceptable client CAs (tests/devservices/ca_naming_server.py)
// is started. It answers every GET with a page that shows the client certificate it received.
struct CANamingServerConfig {
  std::string certsHost{};  // the API host the certificates were made for
  std::string namedCA{};    // base name of the CA certificate named to clients, e.g. "puppet-ca"
  std::string clientSigalgs{};  // the signature schemes accepted; empty: OpenSSL's defaults
  std::string tls{};            // "1.2" or "1.3" for only that version; empty: both
  int port = 443;
};

// Starts that server on 127.0.0.1 with the API host's server certificate.
std::expected<ServiceProcess, std::string> StartCANamingServer(const CANamingServerConfig& config);

// The record file of a dev service; an empty object when it cannot be read.
nlohmann::json ReadServiceRecord(const std::string& path);

// The record file once `done` holds for it, or as it is after `timeout`. For what a service writes
// after the client has gone, such as a refused handshake.
nlohmann::json WaitForServiceRecord(const std::string& path,
                                    const std::function<bool(const nlohmann::json&)>& done,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testutil
