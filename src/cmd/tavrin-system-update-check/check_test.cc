/*
 * Pins what FlagsCheck and CertificateCheck report, with one table of cases for each. A loop
 * passes every row to the function and compares the returned Check with the expected status and
 * text. Inputs are built here: flags as plain strings, certificates in memory around a fixed time
 * that also serves as the current time.
 */
#include "cmd/tavrin-system-update-check/check.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>

namespace check {
namespace {

TEST(FlagsCheckTest, TheRunsOwnCommandLine) {
  struct Case {
    bool set;
    std::string value;
    Status status;
    bool reboot;
    // Whether stopsAt must be set; in this table that goes with kFail, while a warning leaves it
    // empty.
    bool stops;
    std::string detail;  // a prefix
  };
  const Case cases[] = {
      {false, "", Status::kOk, true, false, "TAVRIN_FLAGS not set"},
      {true, "", Status::kOk, true, false, "TAVRIN_FLAGS=\"\": rebooting on"},
      {true, "--reboot=false", Status::kOk, false, false,
       "TAVRIN_FLAGS=\"--reboot=false\": rebooting off"},
      {true, "  --debug\t--reboot=f ", Status::kOk, false, false,
       "TAVRIN_FLAGS=\"  --debug\t--reboot=f \": rebooting off, debug records"},
      {true, "--reboot false", Status::kWarn, true, false,
       "TAVRIN_FLAGS=\"--reboot false\": \"--reboot false\" leaves --reboot true"},
      {true, "--debug 0", Status::kWarn, true, false,
       "TAVRIN_FLAGS=\"--debug 0\": \"--debug 0\" leaves --debug true"},
      // A word that is no boolean is an ignored positional word, as in the run.
      {true, "--reboot status", Status::kOk, true, false,
       "TAVRIN_FLAGS=\"--reboot status\": rebooting on"},
      {true, "--certname web01", Status::kOk, true, false, "TAVRIN_FLAGS=\"--certname web01\""},
      {true, "--reboot=maybe", Status::kFail, true, true,
       "TAVRIN_FLAGS=\"--reboot=maybe\": Error: "},
      {true, "--nope", Status::kFail, true, true, "TAVRIN_FLAGS=\"--nope\": Error: "},
      {true, "--help", Status::kFail, true, true,
       "TAVRIN_FLAGS=\"--help\": the program would only print and exit"},
      {true, "-v", Status::kFail, true, true,
       "TAVRIN_FLAGS=\"-v\": the program would only print and exit"},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves `reboot` unwritten fails
    // the row, even where the flags are rejected.
    bool reboot = !c.reboot;
    Check got = FlagsCheck(c.set, c.value, &reboot);
    EXPECT_EQ(got.status, c.status) << c.value;
    EXPECT_EQ(reboot, c.reboot) << c.value;
    EXPECT_EQ(got.stopsAt.has_value(), c.stops) << c.value;
    if (c.stops) {
      EXPECT_EQ(got.stopsAt, "preconditions") << c.value;
    }
    // Only the start is compared, so the parser's wording after "Error: " can change freely.
    EXPECT_TRUE(got.detail.starts_with(c.detail)) << got.detail;
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A certificate valid from `fromDays` to `toDays` around `now`.
std::unique_ptr<X509, X509Free> Certificate(std::time_t now, long fromDays, long toDays) {
  std::unique_ptr<X509, X509Free> x(X509_new());
  // The getm accessor returns the certificate's own time field, which is set in place to `now`
  // plus the days; a negative count gives a past date.
  X509_time_adj_ex(X509_getm_notBefore(x.get()), static_cast<int>(fromDays), 0, &now);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(toDays), 0, &now);
  return x;
}

TEST(CertificateCheckTest, ValidityAroundNow) {
  const std::time_t now = 1800000000;
  struct Case {
    long from, to;
    Status status;
    std::string detail;
  };
  // Whole days left decide: exactly 30 is still ok, 29 warns.
  const Case cases[] = {
      {-10, 400, Status::kOk, "valid for 400 more days"},
      {-10, 30, Status::kOk, "valid for 30 more days"},
      {-10, 29, Status::kWarn, "expires in 29 days"},
      {-10, 0, Status::kWarn, "expires in 0 days"},
      {-10, -1, Status::kFail, "expired"},
      {1, 400, Status::kFail, "not valid yet"},
  };
  for (const Case& c : cases) {
    auto cert = Certificate(now, c.from, c.to);
    // With `to` 0 the expiry equals `now`, so the check runs 60 seconds earlier: still valid, with
    // 0 whole days left.
    Check got = CertificateCheck(cert.get(), now + (c.to == 0 ? -60 : 0));
    EXPECT_EQ(got.status, c.status) << c.detail;
    EXPECT_EQ(got.detail, c.detail);
  }
}

}  // namespace
}  // namespace check
