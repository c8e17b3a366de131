#include "helper/refresh.h"

#include <algorithm>
#include <cctype>

#include "platform/utf8.h"

namespace helper {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool Contains(const std::string& lowered, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return lowered.find(n) != std::string::npos; });
}

bool SaysListsFailed(std::string_view line) {
  // apt: "E: The repository '...' is not signed.", "Err:1 http://... InRelease", and warnings
  // such as "W: Failed to fetch ...", "W: Some index files failed to download", "W: GPG error:
  // ... EXPKEYSIG ...".
  if (line.starts_with("E: ") || line.starts_with("Err:")) return true;
  const std::string lowered = Lower(line);
  if (line.starts_with("W: ")) {
    return Contains(lowered, {"fetch", "download", "gpg error", "signature", "signed", "key",
                              "expired", "not valid yet"});
  }
  // dnf and yum: "Error: Failed to download metadata for repo 'x'", "Failed to download metadata
  // for repo", "Cannot retrieve repository metadata", "Errors during downloading metadata for
  // repository", "Curl error (6): ..."; zypper: "Problem retrieving files from 'x'.",
  // "Repository 'x' is invalid.", "Download (curl) error for ...", "Valid metadata not found at
  // specified URL", "Some of the repositories have not been refreshed because of an error.".
  return Contains(
      lowered, {"failed to download metadata", "cannot retrieve repository metadata",
                "errors during downloading metadata", "failed to synchronize cache", "curl error",
                "problem retrieving files", "download (curl) error", "valid metadata not found",
                "have not been refreshed", "could not refresh", "is invalid", "error: failed"});
}

}  // namespace

std::string RefreshFailureLines(std::string_view output) {
  std::string out;
  size_t kept = 0;
  for (size_t at = 0; at < output.size() && kept < kRefreshFailureLines;) {
    size_t nl = output.find('\n', at);
    std::string_view line = output.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? output.size() : nl + 1;
    const char* blanks = " \t\r";
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    if (!SaysListsFailed(line)) continue;
    if (!out.empty()) out += '\n';
    out.append(line);
    ++kept;
  }
  if (out.size() > kRefreshFailureBytes) out.resize(kRefreshFailureBytes);
  return platform::ToValidUTF8(out);
}

}  // namespace helper
