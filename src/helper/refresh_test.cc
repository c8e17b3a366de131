/*
 * Tests RefreshFailureLines with sample output of apt, dnf and zypper, then its limits and its
 * handling of invalid UTF-8. The table compares whole results, so a line kept or dropped by
 * mistake fails its case.
 */
#include "helper/refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace helper {
namespace {

// The samples cover both directions: lines that must be kept, and near misses that must not. The
// indented "Temporary failure resolving" line matches no pattern and is dropped, and a "W:" line
// about a target configured twice lacks the words that make a warning count. In the dnf case the
// indented "- Curl error" line is kept without its leading blanks.
TEST(RefreshFailureLinesTest, KeepsTheLinesThatSayListsCouldNotBeFetched) {
  struct Case {
    const char* name;
    std::string output;
    // Has no newline at its end, since the kept lines are joined and not terminated.
    std::string want;
  } cases[] = {
      {"apt, all fetched",
       "Hit:1 http://deb.debian.org/debian bookworm InRelease\nReading package lists...\n", ""},
      {"apt, a mirror that cannot be reached (exit 0)",
       "Err:2 http://mirror.example bookworm InRelease\n"
       "  Temporary failure resolving 'mirror.example'\n"
       "Reading package lists...\n"
       "W: Failed to fetch http://mirror.example/dists/bookworm/InRelease  Temporary failure\n"
       "W: Some index files failed to download. They have been ignored, or old ones used "
       "instead.\n",
       "Err:2 http://mirror.example bookworm InRelease\n"
       "W: Failed to fetch http://mirror.example/dists/bookworm/InRelease  Temporary failure\n"
       "W: Some index files failed to download. They have been ignored, or old ones used "
       "instead."},
      {"apt, an expired key",
       "W: GPG error: http://repo.example stable InRelease: EXPKEYSIG 1234ABCD Repo Key\n"
       "E: The repository 'http://repo.example stable InRelease' is not signed.\n",
       "W: GPG error: http://repo.example stable InRelease: EXPKEYSIG 1234ABCD Repo Key\n"
       "E: The repository 'http://repo.example stable InRelease' is not signed."},
      {"apt, a warning of another kind",
       "W: Target Packages (main/binary-amd64/Packages) is configured multiple times\n", ""},
      {"dnf",
       "Errors during downloading metadata for repository 'appstream':\n"
       "  - Curl error (6): Couldn't resolve host name\n"
       "Error: Failed to download metadata for repo 'appstream'\n",
       "Errors during downloading metadata for repository 'appstream':\n"
       "- Curl error (6): Couldn't resolve host name\n"
       "Error: Failed to download metadata for repo 'appstream'"},
      {"zypper",
       "Retrieving repository 'repo-oss' metadata ...[error]\n"
       "Repository 'repo-oss' is invalid.\n"
       "Problem retrieving files from 'repo-oss'.\n"
       "Some of the repositories have not been refreshed because of an error.\n",
       "Repository 'repo-oss' is invalid.\nProblem retrieving files from 'repo-oss'.\n"
       "Some of the repositories have not been refreshed because of an error."},
  };
  // The case name is printed on failure, as the loop gives each case the same source line.
  for (const auto& c : cases) EXPECT_EQ(RefreshFailureLines(c.output), c.want) << c.name;

  // Bounded in lines and bytes, and valid UTF-8 whatever the tool wrote.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "E: failure " + std::to_string(i) + "\n";
  std::string kept = RefreshFailureLines(many);
  // Twenty lines are kept of the hundred, numbers 0 to 19, and joining them takes 19 newlines.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 19);
  EXPECT_TRUE(kept.ends_with("E: failure 19"));
  // The one line has 10003 bytes and is cut to 4096. It is plain ASCII, so the UTF-8 conversion
  // leaves the size alone.
  EXPECT_EQ(RefreshFailureLines("E: " + std::string(10000, 'x')).size(), kRefreshFailureBytes);
  // The byte ff cannot occur in UTF-8 and becomes U+FFFD, which is the three bytes ef bf bd.
  EXPECT_EQ(RefreshFailureLines("E: caf\xff\n"), "E: caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace helper
