/*
 * Checks CurrentUserName against passwd files written to a temporary directory. Each lookup runs
 * in a child process, so changes to USER and HOME stay out of the test process, and the answer
 * comes back as text on standard output. One table covers which entries match, the other the
 * fallback to the environment and the wording of its errors.
 */
#include "platform/users/users.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/child.h"

namespace users {
namespace {

class PasswdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/users_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call overwrites the same file, so a test has one passwd text at a time. The temporary
  // stream closes at the end of its statement, which flushes the text before a lookup reads it.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/passwd";
    std::ofstream(path) << text;
    return path;
  }

  // The lookup's answer ("name" or "error: text") in a child whose USER and HOME are as given.
  static std::string Lookup(const std::string& path, uid_t uid, std::optional<std::string> user,
                            std::optional<std::string> home) {
    auto result = testutil::RunInChild([&] {
      // Keeps unset (nullopt) apart from set but empty (""), so that both can be tested.
      auto set = [](const char* name, const std::optional<std::string>& v) {
        if (v) {
          ::setenv(name, v->c_str(), 1);
        } else {
          ::unsetenv(name);
        }
      };
      set("USER", user);
      set("HOME", home);
      auto name = CurrentUserName(path, uid);
      std::string out = name ? *name : "error: " + name.error().Text();
      std::fwrite(out.data(), 1, out.size(), stdout);
    });
    // An EXPECT and not an ASSERT, because the fatal form can only be used in functions that
    // return void.
    EXPECT_EQ(result.status, 0);
    return result.out;
  }

  std::string dir_;
};

// The rows cover order, trimming, field counts and malformed entries. In the skipping case each
// bad line has a single flaw and would otherwise match, so dropping any one check changes the
// answer from "good".
TEST_F(PasswdTest, EntryForTheUid) {
  struct Case {
    std::string name;
    std::string passwd;
    uid_t uid;
    std::string want;
  } cases[] = {
      {"root", "root:x:0:0:root:/root:/bin/bash\n", 0, "root"},
      {"first match wins",
       "daemon:x:1:1::/:/bin/sh\nfirst:x:1000:1000::/h:/bin/sh\n"
       "second:x:1000:1000::/h:/bin/sh\n",
       1000, "first"},
      {"uid 0 under another name", "toor:x:0:0::/root:/bin/sh\nroot:x:0:0::/root:/bin/sh\n", 0,
       "toor"},
      {"comments, blanks, surrounding white space and CRLF",
       "# root:x:0:0::/:/bin/sh\n\n   \n  admin:x:0:0::/root:/bin/sh  \r\n", 0, "admin"},
      {"empty trailing fields count", "svc:x:7:7:::\n", 7, "svc"},
      {"more than seven fields", "svc:x:7:7:a:b:c:d\n", 7, "svc"},
      {"malformed entries are skipped",
       "short:x:0:0::/root\n"           // six fields
       ":x:0:0::/:/bin/sh\n"            // empty name
       "+plus:x:0:0::/:/bin/sh\n"       // NIS include
       "-minus:x:0:0::/:/bin/sh\n"      // NIS exclude
       "badgid:x:0:wheel::/:/bin/sh\n"  // group id not numeric
       "padded:x:00:0::/:/bin/sh\n"     // not the uid's decimal text
       "spaced:x: 0:0::/:/bin/sh\n"     // not the uid's decimal text
       "good:x:0:0::/:/bin/sh\n",
       0, "good"},
      {"signed group id is numeric", "sg:x:5:-1::/:/bin/sh\n", 5, "sg"},
  };
  for (const auto& c : cases) {
    // With both variables unset there is no fallback, so a missed entry shows up as an error text
    // and cannot pass by way of USER.
    EXPECT_EQ(Lookup(Write(c.passwd), c.uid, std::nullopt, std::nullopt), c.want) << c.name;
  }
}

TEST_F(PasswdTest, FallsBackToUserAndHome) {
  // Neither line serves uid 1000: the first has another id, and the second has the right id but a
  // name that begins with "+".
  const std::string noEntry = Write("root:x:0:0::/root:/bin/sh\n+:x:1000:1000::/:/bin/sh\n");
  // This path is never created, so opening it fails.
  const std::string unreadable = dir_ + "/missing";
  struct Case {
    std::string path;
    std::optional<std::string> user, home;
    std::string want;
  } cases[] = {
      {noEntry, "root", "/root", "root"},
      {unreadable, "alice", "/home/alice", "alice"},
      {dir_, "bob", "/home/bob", "bob"},  // a directory cannot be read as a file
      {noEntry, "root", std::nullopt,
       "error: user: unable to find user for uid 1000: $HOME is not set"},
      {noEntry, "root", "", "error: user: unable to find user for uid 1000: $HOME is not set"},
      {unreadable, std::nullopt, "/root",
       "error: user: unable to find user for uid 1000: $USER is not set"},
      {unreadable, "", "",
       "error: user: unable to find user for uid 1000: $USER and $HOME are not set"},
  };
  for (const auto& c : cases) {
    // An empty variable must give the same message as an unset one; the label prints "<unset>" to
    // tell such rows apart.
    EXPECT_EQ(Lookup(c.path, 1000, c.user, c.home), c.want)
        << c.path << " USER=" << c.user.value_or("<unset>")
        << " HOME=" << c.home.value_or("<unset>");
  }
}

}  // namespace
}  // namespace users
