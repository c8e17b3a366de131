#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "helper/response.h"
#include "platform/error.h"

namespace tavrin {

// A reply of the management service (helper::Response).
using Response = helper::Response;

struct InstallScriptFailureInput {
  std::string Certname;
};

// The management-service client. Every mutual-TLS call builds its transport afresh from the node's
// certificate and key files; nothing is cached between calls.
class TavrinClient {
 public:
  virtual ~TavrinClient() = default;

  // PUT .../window/close/customer/<id>/certname/<certname>/date/<today in timezone>/type/<type>.
  // Any reply is handed back, whatever its status.
  virtual std::expected<Response, platform::Error> CloseServiceWindow(
      const std::string& windowType, const std::string& timezone) = 0;
  // GET .../window/now. Any reply is handed back, whatever its status.
  virtual std::expected<Response, platform::Error> FetchServiceWindowStatus() = 0;
  // Does nothing when the client was built with notifications off.
  virtual platform::Status NotifyInstallScriptFailure(const InstallScriptFailureInput& input) = 0;
  virtual platform::Status ServerPing() = 0;
  virtual platform::Status UpdatePuppetLastRunReport() = 0;
};

// A client whose certificate and key paths come from the node certname; sends nothing.
std::unique_ptr<TavrinClient> NewTavrinClient(bool notifyInstallScriptFailure);

}  // namespace tavrin
