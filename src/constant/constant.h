#pragma once

#include <algorithm>
#include <array>

namespace constant {

// Exit codes of a Puppet agent run with detailed exit codes that count as success: 0 (no changes)
// and 2 (changes applied), in that order.
inline constexpr std::array<int, 2> PuppetSuccessExitCodes = {0, 2};

inline bool IsPuppetSuccessExitCode(int code) {
  return std::find(PuppetSuccessExitCodes.begin(), PuppetSuccessExitCodes.end(), code) !=
         PuppetSuccessExitCodes.end();
}

}  // namespace constant
