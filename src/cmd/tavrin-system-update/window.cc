/*
 * Turns the service's window replies into a ServiceWindow or an Error, and asks the service to
 * close the window. The fetch path checks the transport result, then the body, then for status
 * 200, and only then decodes the JSON, leaving at the first failure. The close path judges the
 * status first and reads the body only to report a status it does not accept. A failure seen by
 * both an inner and an outer function is logged by each of them.
 */
#include "cmd/tavrin-system-update/window.h"

#include <algorithm>

#include "helper/logger/logger.h"
#include "helper/response.h"
#include "platform/json/decode.h"

namespace cmd {

std::expected<ServiceWindow, platform::Error> GetServiceWindowDetails(std::string_view body) {
  ServiceWindow window;
  // The envelope holds pointers into window, so window has to be declared first and stay in place
  // until Decode returns.
  json::Object envelope{{json::Field::Nested(
      "data", json::Object{{json::Field::Bool("is_window_open", &window.IsWindowOpen),
                            json::Field::String("window_type", &window.WindowType),
                            json::Field::String("timezone", &window.Timezone)}})}};
  // kReject makes text after the first value an error: {"data":{}} x fails and does not pass as a
  // closed window.
  if (auto err = json::Decode(body, envelope, json::Trailing::kReject)) {
    logger::Error("failed to parse service window JSON", {{"error", *err}});
    return std::unexpected(*err);
  }
  return window;
}

std::expected<ServiceWindow, platform::Error> GetServiceWindowStatus(tavrin::TavrinClient& client) {
  auto response = client.FetchServiceWindowStatus();
  if (!response) {
    logger::Error("unexpected error fetching service window url", {{"error", response.error()}});
    return std::unexpected(response.error());
  }
  helper::ParsedResponse parsed = helper::ParseResponse(*response);
  // Checked before the status, so a 200 with a broken body is a read error, and *parsed.body is
  // used only after this check.
  if (parsed.error) {
    logger::Error("unexpected error reading response body", {{"error", *parsed.error}});
    return std::unexpected(*parsed.error);
  }
  if (parsed.statusCode == 200) {
    auto window = GetServiceWindowDetails(*parsed.body);
    // The parse failure is already logged by GetServiceWindowDetails, so a bad body leaves two
    // records, the parse record first.
    if (!window) {
      logger::Error("unable to determine the service window", {{"error", window.error()}});
    }
    return window;
  }
  logger::Error("unexpected", {{"status_code", parsed.statusCode}, {"response", *parsed.body}});
  return std::unexpected(platform::Error("unexpected non-200 HTTP status code received: " +
                                         std::to_string(parsed.statusCode)));
}

std::expected<tavrin::Response, platform::Error> closeWindow(tavrin::TavrinClient& client,
                                                             const std::string& windowType,
                                                             const std::string& timezone) {
  auto response = client.CloseServiceWindow(windowType, timezone);
  // Only logs; the failed result still goes to the caller, where CloseServiceWindow adds its own
  // record.
  if (!response) logger::Error("failed to close service window", {{"error", response.error()}});
  return response;
}

platform::Status CloseServiceWindow(tavrin::TavrinClient& client, const std::string& windowType,
                                    const std::string& timezone) {
  auto response = closeWindow(client, windowType, timezone);
  if (!response) {
    logger::Error("closing service window failed", {{"error", response.error()}});
    return response.error();
  }
  const int status = response->StatusCode;
  // Tested before the body is parsed, so a 202 whose body could not be read still counts as
  // closed.
  if (std::find(closeWindowSuccessStatuses.begin(), closeWindowSuccessStatuses.end(), status) !=
      closeWindowSuccessStatuses.end()) {
    return std::nullopt;  // the body is not looked at
  }
  // Reached for the remaining statuses, 200 included. A body error takes the place of the status
  // error: a 500 with a broken body returns the read error, and the 500 is not mentioned.
  helper::ParsedResponse parsed = helper::ParseResponse(*response);
  if (parsed.error) {
    logger::Error("failed to read response body", {{"error", *parsed.error}});
    return parsed.error;
  }
  logger::Error("closing service window failed",
                {{"status_code", status}, {"response", *parsed.body}});
  return platform::Error("incorrect response code received from API: " + std::to_string(status));
}

}  // namespace cmd
