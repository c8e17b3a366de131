#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "cmd/tavrin-system-update/run.h"
#include "pkg/tavrin/client.h"
#include "platform/error.h"

namespace cmd {

// Statuses of a close reply that count as a closed window. 200 is not one of them.
inline constexpr std::array<int, 3> closeWindowSuccessStatuses = {202, 204, 208};

// Decodes a window reply: exactly one JSON value, {"data": {"is_window_open": bool,
// "window_type": string, "timezone": string}}. Keys match exactly, else ignoring letter case; the
// last of repeated keys wins; null and missing keys leave a field at false or empty; unknown keys
// are skipped; a value of the wrong type fails the whole reply. Writes "failed to parse service
// window JSON" on failure.
std::expected<ServiceWindow, platform::Error> GetServiceWindowDetails(std::string_view body);

// Fetches the node's current window; on failure the records of the failing step are written.
std::expected<ServiceWindow, platform::Error> GetServiceWindowStatus(tavrin::TavrinClient& client);

// Asks the client to close the window; writes "failed to close service window" on failure.
std::expected<tavrin::Response, platform::Error> closeWindow(tavrin::TavrinClient& client,
                                                             const std::string& windowType,
                                                             const std::string& timezone);

// Closes the window; no error when the service answered with a status of
// closeWindowSuccessStatuses.
platform::Status CloseServiceWindow(tavrin::TavrinClient& client, const std::string& windowType,
                                    const std::string& timezone);

}  // namespace cmd
