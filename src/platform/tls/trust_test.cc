/*
 * Checks the choice of a trust bundle with real paths in a scratch directory: a missing one, a
 * directory and two files.
 */
#include "platform/tls/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/scratch.h"

namespace tls {
namespace {

TEST(TrustBundleTest, FirstRegularFileWinsElseTheFirstName) {
  testutil::ScratchDir dir;
  const std::string missing = dir.Path("missing.crt");
  const std::string folder = dir.Path("certs");
  const std::string rhel = dir.Path("ca-bundle.crt");
  const std::string sles = dir.Path("ca-bundle.pem");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  testutil::WriteTextFile(rhel, "x");
  testutil::WriteTextFile(sles, "x");

  // The first two entries must be passed over, and of the two regular files the earlier one has to
  // win.
  const char* const order[] = {missing.c_str(), folder.c_str(), rhel.c_str(), sles.c_str()};
  EXPECT_EQ(rhel, FindTrustBundle(order));
  const char* const none[] = {missing.c_str(), folder.c_str()};
  EXPECT_EQ(missing, FindTrustBundle(none));
}

}  // namespace
}  // namespace tls
