#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace helper {

// At most this many lines, and bytes, of a refresh's failure are kept.
inline constexpr size_t kRefreshFailureLines = 20;
inline constexpr size_t kRefreshFailureBytes = 4096;

// The lines of a package-list refresh's output ("apt-get update", "zypper refresh", "yum
// repolist") that say that lists or metadata could not be fetched, each without blanks around it,
// joined by "\n": apt's "E:" lines, its "Err:" lines and its "W:" lines about fetching,
// downloading, signatures or keys; dnf's, yum's and zypper's reports of a repository they could
// not load or refresh. Empty when there are none. The first kRefreshFailureLines such lines, cut
// to kRefreshFailureBytes, as valid UTF-8.
std::string RefreshFailureLines(std::string_view output);

}  // namespace helper
