#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace helper {

// A reply of the management service. The body is read as part of the exchange, inside the
// exchange's time limit; when reading it failed (the limit ran out while it arrived, the
// connection broke), `bodyError` holds that failure and `body` what had arrived.
struct Response {
  int StatusCode = 0;
  std::string body;
  platform::Status bodyError;
};

struct ParsedResponse {
  int statusCode = 0;
  std::optional<std::string> body;  // none when reading the body failed
  platform::Status error;           // the read failure
};

// The status code and whole body of a reply; when the body could not be read, the status code,
// no body and the read error.
ParsedResponse ParseResponse(const Response& response);

}  // namespace helper
