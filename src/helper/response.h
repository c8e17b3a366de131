#pragma once

#include <optional>
#include <string>

#include "pkg/tavrin/client.h"
#include "platform/error.h"

namespace helper {

struct ParsedResponse {
  int statusCode = 0;
  std::optional<std::string> body;  // none when reading the body failed
  platform::Status error;           // the read failure
};

// The status code and whole body of a reply; when the body could not be read, the status code,
// no body and the read error.
ParsedResponse ParseResponse(const tavrin::Response& response);

}  // namespace helper
