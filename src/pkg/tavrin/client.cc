/*
 * Sends the node's requests to the management API and turns the replies into results or errors.
 * Most calls go through apiCallWithTransport, which loads the node's key pair and then runs one
 * exchange with the mutual-TLS options. The install-failure notice goes to Exchange directly with
 * default options, and identifies itself by a token in the query instead of a certificate. Getting
 * a reply counts as success at the transport level; only the report and the install-failure notice
 * judge the status code. Failures are logged at each layer they pass, so one cause can leave
 * several records.
 */
#include "pkg/tavrin/client.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "config/config.h"
#include "helper/identity.h"
#include "helper/logger/logger.h"
#include "pkg/tavrin/client_impl.h"
#include "pkg/tavrin/escape.h"
#include "pkg/tavrin/transport.h"
#include "platform/tz/load.h"

namespace tavrin {
namespace {

// The options keep a pointer to `pair`, not a copy, so the pair must outlive the exchange that
// uses them.
ExchangeOptions mutualTLSOptions(const tls::KeyPair& pair) {
  ExchangeOptions o;
  o.clientCert = &pair;
  o.timeout = std::chrono::milliseconds(kRequestTimeoutMillis);
  o.noProxy = true;
  o.http11Only = true;
  o.contentType = "application/json";
  // The node's certificate goes to the API host only, and only over TLS.
  o.sameOriginHTTPSRedirectsOnly = true;
  return o;
}

}  // namespace

std::string APIBase() { return "https://" + config::ApiHost() + "/api"; }

Client::Client(bool notifyInstallScriptFailure, std::string certPath, std::string keyPath,
               std::string lastRunReportPath)
    : notifyInstallScriptFailure_(notifyInstallScriptFailure),
      certPath_(std::move(certPath)),
      keyPath_(std::move(keyPath)),
      lastRunReportPath_(std::move(lastRunReportPath)) {}

// The certname is looked up once for each path, so a failing lookup is logged twice. It does not
// stop construction: the paths then end in "/.pem", and the failure shows when a call loads the
// files.
std::unique_ptr<TavrinClient> NewTavrinClient(bool notifyInstallScriptFailure) {
  std::string certPath = std::string(kCertsDir) + "/" + helper::GetCertname() + ".pem";
  std::string keyPath = std::string(helper::kPrivateKeysDir) + "/" + helper::GetCertname() + ".pem";
  return std::make_unique<Client>(notifyInstallScriptFailure, std::move(certPath),
                                  std::move(keyPath));
}

std::expected<tls::KeyPair, platform::Error> Client::getCustomHTTPTransportWithPuppetCerts() {
  auto pair = tls::LoadX509KeyPair(certPath_, keyPath_);
  if (!pair) {
    logger::Error("failed to load certifcate",
                  {{"error", pair.error()}, {"cert", certPath_}, {"cert", keyPath_}});
  }
  return pair;
}

// The key pair comes first, so a bad certificate or key ends the call before any connection.
// `pair` stays a local here until Exchange returns, because the options point at it.
std::expected<Response, platform::Error> Client::apiCallWithTransport(
    const std::string& url, const std::optional<std::string>& data, const std::string& method) {
  auto pair = getCustomHTTPTransportWithPuppetCerts();
  if (!pair) {
    logger::Error("failed to load host cert & key pair", {{"error", pair.error()}});
    return std::unexpected(pair.error());
  }
  auto reply = Exchange(Request{method, url, data}, mutualTLSOptions(*pair));
  if (!reply) {
    // kBuild means that the request could not be formed, for example from a host name with a
    // control character in it; other kinds come from sending it. The cause is not in these records
    // but travels to the caller.
    if (reply.error().kind == ExchangeError::kBuild) {
      logger::Error("failed to create API request to tavrin");
    } else {
      logger::Error("failed to make API request to tavrin");
    }
    return std::unexpected(reply.error().error);
  }
  // Exchange has an error type of its own, so the reply is moved out and wrapped anew in this
  // method's return type.
  return std::move(*reply);
}

std::expected<Response, platform::Error> Client::CloseServiceWindow(const std::string& windowType,
                                                                    const std::string& timezone) {
  std::string certname = helper::GetCertname();
  std::string customerID = helper::GetCustomerID();
  // The zone is resolved before anything is sent, so an unknown name costs no request. The date in
  // the address is the zone's own: at 12:00 UTC on 1 May, Pacific/Kiritimati (UTC+14) is already
  // at 2 May.
  auto zone = tz::LoadLocation(timezone);
  if (!zone) {
    logger::Error("failed to get timezone of provided location",
                  {{"error", zone.error()}, {"location", timezone}});
    return std::unexpected(zone.error());
  }
  std::string date = tz::DateIn(*zone, std::chrono::system_clock::now());
  // Each value stays inside its own path segment, whatever it holds.
  std::string url = APIBase() + "/window/close/customer/" + PathSegmentEscape(customerID) +
                    "/certname/" + PathSegmentEscape(certname) + "/date/" +
                    PathSegmentEscape(date) + "/type/" + PathSegmentEscape(windowType);
  return apiCallWithTransport(url, std::string(kCloseWindowBody), "PUT");
}

std::expected<Response, platform::Error> Client::FetchServiceWindowStatus() {
  return apiCallWithTransport(APIBase() + "/window/now", std::nullopt, "GET");
}

// The reply's status is not looked at: a 500 still counts as a delivered ping, and only a failed
// exchange is an error.
platform::Status Client::ServerPing() {
  std::string url = APIBase() + "/servers/ping";
  auto reply = apiCallWithTransport(url, std::nullopt, "PUT");
  if (!reply) {
    logger::Error("error occurred while trying to inform tavrin about puppet run",
                  {{"error", reply.error()}, {"url", url}});
    return reply.error();
  }
  return std::nullopt;
}

platform::Status Client::UpdatePuppetLastRunReport() {
  auto body = readPuppetLastRunReport(lastRunReportPath_);
  if (!body) return body.error();
  std::string url = APIBase() + "/servers/puppet_last_run_report";
  auto reply = apiCallWithTransport(url, *body, "PUT");
  if (!reply) {
    logger::Error("error occurred while trying to inform tavrin about puppet run",
                  {{"error", reply.error()}, {"url", url}});
    return reply.error();
  }
  // 204 is tested before bodyError, so a body that could not be read does not spoil a success. Any
  // other status is a failure, 200 included.
  if (reply->StatusCode == 204) return std::nullopt;
  if (reply->bodyError) {
    logger::Error("api returned non-204 response, failed to parse JSON body",
                  {{"status_code", reply->StatusCode}, {"error", *reply->bodyError}});
    return reply->bodyError;
  }
  logger::Error("api returned non-204 response while informing about last puppet run status",
                {{"status_code", reply->StatusCode}, {"api_response", reply->body}});
  return platform::Error("failed to inform about latest puppet run status");
}

platform::Status Client::NotifyInstallScriptFailure(const InstallScriptFailureInput& input) {
  // Comes before the token is read, so a client with notices off touches neither the environment
  // nor the network.
  if (!notifyInstallScriptFailure_) return std::nullopt;
  const char* token = std::getenv("INSTALL_TOKEN");
  // The two values need different escapes: the certname is a path segment, the token a query
  // value, where "t0k en&=/" becomes "t0k+en%26%3D%2F". An unset INSTALL_TOKEN still sends the
  // request, with an empty token.
  std::string url = APIBase() + "/servers/install-script-failure/certname/" +
                    PathSegmentEscape(input.Certname) + "?token=" + QueryEscape(token ? token : "");
  // The token stays out of every record.
  std::string shownURL = WithoutQuery(url);
  // Default options carry no client certificate and no content type, so this call works without
  // the node's key files.
  auto reply = Exchange(Request{"PUT", url, std::nullopt}, ExchangeOptions{});
  if (!reply) {
    if (reply.error().kind == ExchangeError::kBuild) {
      logger::Error("failed to create request for notifying script failure",
                    {{"error", reply.error().error}, {"url", shownURL}});
    } else {
      logger::Error("error occurred after notifying script failure",
                    {{"error", reply.error().error}, {"url", shownURL}});
    }
    return reply.error().error;
  }
  switch (reply->StatusCode) {
    case 204:
      // This goes to standard output, not to the log, and only once the service has confirmed the
      // notice.
      std::cout << "\nInstallation setup failed, please contact " << config::SupportContact()
                << "\nDon't worry, tavrin has the failed logs to analyze it.\n"
                << std::flush;
      return std::nullopt;
    case 401:
      logger::Error("failed to notify about script failure to tavrin",
                    {{"error", "invalid token"}});
      return platform::Error("invalid token");
    case 406:
      logger::Error("failed to notify about script failure to tavrin",
                    {{"error", "invalid token or certname"}});
      return platform::Error("invalid token or certname");
    default:
      logger::Error("failed to notify about script failure to tavrin");
      return platform::Error("failed to notify about script failure to tavrin");
  }
}

}  // namespace tavrin
