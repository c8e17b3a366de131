/*
 * Chooses a CA bundle path by calling stat on each candidate in order; the chosen file is neither
 * opened nor parsed here.
 */
#include "platform/tls/trust.h"

#include <sys/stat.h>

namespace tls {

std::string FindTrustBundle(std::span<const char* const> candidates) {
  for (const char* path : candidates) {
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return candidates.empty() ? std::string() : std::string(candidates.front());
}

std::string SystemTrustBundle() { return FindTrustBundle(kSystemTrustBundles); }

}  // namespace tls
