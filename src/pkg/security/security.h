#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace security {

// The exporter's answer to a successful query.
struct TotalNumberOfPackagesWithUpdateResponse {
  std::int64_t TotalNumberOfPackagesWithUpdate = 0;  // "total_number_of_packages_with_update"
  bool HasKernelUpdate = false;                      // "has_kernel_update"
};

// The exporter's answer when its own command failed.
struct CommandErrResponse {
  std::string CmdOutput;             // "output"
  std::optional<std::string> Error;  // "error"
};

struct PackageUpdatesResult {
  std::optional<TotalNumberOfPackagesWithUpdateResponse> result;
  platform::Status error;
};

// Bound on one query: an exporter that accepts the connection and stays silent must not hold the
// run (and its open service window) for ever.
inline constexpr long kExporterTimeoutMs = 30000;

// The largest reply body read; a longer one fails the query (the answer is a few dozen bytes).
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

// Client of the local security exporter, plain HTTP.
class securityExporter {
 public:
  // `hostURL` is the base address without a path, such as "http://127.0.0.1:63396".
  explicit securityExporter(std::string hostURL, long timeoutMs = kExporterTimeoutMs);

  // GET <hostURL>/total_number_of_packages_with_update. The result, or the error; neither when the
  // exporter answered with an error status but named no error.
  PackageUpdatesResult GetNumberOfPackageUpdates();

 private:
  std::string hostURL_;
  long timeoutMs_;
};

}  // namespace security
