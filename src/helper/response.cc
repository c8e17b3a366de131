/*
 * Turns a Response into a ParsedResponse, leaving out a partly received body when reading failed.
 */
#include "helper/response.h"

namespace helper {

ParsedResponse ParseResponse(const Response& response) {
  if (response.bodyError) return {response.StatusCode, std::nullopt, response.bodyError};
  return {response.StatusCode, response.body, std::nullopt};
}

}  // namespace helper
