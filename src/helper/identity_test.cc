/*
 * Tests the certname lookup against real files: certificates, key directories and symbolic links
 * in a scratch folder. Each lookup runs in a child, because it depends on environment variables
 * and may end the process. The parent then compares the exit status, the printed name and the log
 * records. Certificates come from DevCerts, apart from one with a NUL byte in its name, which is
 * made here with OpenSSL.
 */
#include "helper/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "testing/child.h"
#include "testing/devservice.h"
#include "testing/scratch.h"

namespace helper {
namespace {

using testutil::DevCerts;
using testutil::RunInChild;
using testutil::ScratchDir;
using testutil::WriteTextFile;

// A self-signed certificate in PEM whose subject common name is `cn`, byte for byte.
std::string CertificateWithCommonName(const std::string& cn) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Points into cert, so it is not freed here, and the entry added to it below becomes part of the
  // certificate.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The chain stops at the first failing call. Version 2 means X.509 v3, as the field counts from
  // zero. The name is passed with its length, so a NUL byte inside it is kept, and the subject
  // doubles as issuer, which suits a certificate signed with its own key.
  bool ok = key && X509_set_version(cert.get(), 2) &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.data()),
                                       static_cast<int>(cn.size()), -1, 0) &&
            X509_set_issuer_name(cert.get(), name) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) &&
            X509_set_pubkey(cert.get(), key.get()) &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  ok = ok && PEM_write_bio_X509(out.get(), cert.get());
  EXPECT_TRUE(ok) << "could not make a certificate for the test";
  char* p = nullptr;
  // p points into the buffer owned by out, so the bytes are copied into the returned string before
  // out is freed.
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// The edge cases follow from the dot positions. In "web01..c1234" they are 5 and 6, so the part
// between them has length 0. In "web01." the part starts at 6, the end of the text, which substr
// allows and answers with an empty text. ".c9" shows that the first part may be empty.
TEST(CustomerIDTest, SecondDotSeparatedPart) {
  struct Case {
    std::string certname, want;
  } cases[] = {
      {"web01.c1234", "c1234"},
      {"web01.c1234.example.net", "c1234"},
      {"nodot", ""},
      {"web01..c1234", ""},
      {"", ""},
      {".c9", "c9"},
      {"web01.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CustomerIDOf(c.certname), c.want) << c.certname;
}

// One lookup of the certname, run in a child with a given environment and key directory.
struct LookupCase {
  std::string name;
  // Absent and empty are different cases: an empty value still sets the variable and so shuts out
  // the other sources.
  std::optional<std::string> puppetCert;  // PUPPETCERT; unset when absent
  std::vector<std::string> entries;       // key directory entries: "x/" a directory,
                                          // "x->target" a symbolic link, else an empty file
  bool dirExists = true;
  std::string certnameEnv;  // CERTNAME
  // Compared only when wantStatus is 0, since a child that exits early prints no name.
  std::string want;
  std::vector<std::string> wantMessages;
  int wantStatus = 0;
};

class CertnameLookupTest : public ::testing::Test {
 protected:
  // Its node.pem carries the common name web01.c1234, which several cases expect.
  const DevCerts& certs = DevCerts::For("mgmt.tavrin.test");
};

TEST_F(CertnameLookupTest, SourcesInOrder) {
  ScratchDir scratch;
  WriteTextFile(scratch.Path("nopem.txt"), "just text\nno blocks here\n");
  // The lines before the block have to be skipped by the PEM decoder, and the name has to come out
  // as for node.pem itself.
  WriteTextFile(scratch.Path("prefixed.pem"), "Bag Attributes\n  friendlyName: web01\n" +
                                                  testutil::ReadTextFile(certs.Path("node.pem")));
  // The target has to exist, or the link case would not show that a link to a real directory still
  // counts as a file.
  std::filesystem::create_directories(scratch.Path("target-dir"));
  // Used as a path, this name would be cut at the NUL and open another file.
  WriteTextFile(scratch.Path("nul-cn.pem"),
                CertificateWithCommonName(std::string("web01.c1234\0.pem", 16)));

  // The rows follow the order of the sources. Those with PUPPETCERT often add a.pem and CERTNAME
  // to show that neither is used after a failure. "B" wins in the byte order row because capitals
  // sort before small letters. The bare .pem row expects no record, while the capital suffix row
  // expects one, although both end at CERTNAME. The name with the NUL byte is 16 bytes long: 11
  // for web01.c1234, 1 for the NUL and 4 for .pem.
  const LookupCase cases[] = {
      {"cert common name", certs.Path("node.pem"), {"a.pem"}, true, "", "web01.c1234", {}},
      {"text before the block", scratch.Path("prefixed.pem"), {}, true, "", "web01.c1234", {}},
      {"last of several common names", certs.Path("multi-cn.pem"), {}, true, "", "last.c2", {}},
      {"no common name", certs.Path("no-cn.pem"), {"a.pem"}, true, "x", "", {}},
      {"PUPPETCERT empty: no other source",
       "",
       {"a.pem"},
       true,
       "x",
       "",
       {"failed to fetch hostcert"}},
      {"key as first block",
       certs.Path("node.key"),
       {},
       true,
       "",
       "",
       {"failed to parse hostcert"}},
      {"no PEM block", scratch.Path("nopem.txt"), {}, true, "", "", {"failed to decode hostcert"}},
      {"common name with a NUL byte",
       scratch.Path("nul-cn.pem"),
       {"a.pem"},
       true,
       "x",
       "",
       {"failed to parse hostcert"}},
      {"key files in byte order", std::nullopt, {"b.pem", "a.pem", "B.pem"}, true, "", "B", {}},
      {"directories skipped", std::nullopt, {"a.pem/", "b.pem"}, true, "", "b", {}},
      {"link to a directory counts as a file",
       std::nullopt,
       {"0.pem->" + scratch.Path("target-dir"), "b.pem"},
       true,
       "",
       "0",
       {}},
      {"other suffixes skipped", std::nullopt, {"a.key", "a.pem.bak", "c.pem"}, true, "", "c", {}},
      {"bare .pem ends the walk empty",
       std::nullopt,
       {".pem", "z.pem"},
       true,
       "env.c1",
       "env.c1",
       {}},
      {"capital suffix",
       std::nullopt,
       {"web.PEM"},
       true,
       "env.c1",
       "env.c1",
       {"no file found in the directory"}},
      {"empty directory",
       std::nullopt,
       {},
       true,
       "env.c1",
       "env.c1",
       {"no file found in the directory"}},
      {"no directory, no CERTNAME",
       std::nullopt,
       {},
       false,
       "",
       "",
       {"failed to list directory", "failed to find certname, exiting"},
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, keys0, keys1 and so on, so entries of one case cannot
    // affect the next.
    std::string dir = scratch.Path("keys" + std::to_string(n++));
    if (c.dirExists) std::filesystem::create_directories(dir);
    for (const auto& e : c.entries) {
      // The name "a.pem/" gives a directory whose suffix fits, which the lookup has to skip
      // because of its type.
      if (e.ends_with("/")) {
        std::filesystem::create_directories(dir + "/" + e);
      } else if (auto arrow = e.find("->"); arrow != std::string::npos) {
        // In "0.pem->target" the arrow is at 5, so the link name is the first 5 characters and the
        // target starts at 7. create_symlink takes the target first.
        std::filesystem::create_symlink(e.substr(arrow + 2), dir + "/" + e.substr(0, arrow));
      } else {
        WriteTextFile(dir + "/" + e, "");
      }
    }
    // The changes to the environment and the registry stay in the child, and the ExitProcess of
    // the last case ends only the child.
    auto r = RunInChild([&] {
      if (c.puppetCert) {
        setenv("PUPPETCERT", c.puppetCert->c_str(), 1);
      } else {
        unsetenv("PUPPETCERT");
      }
      // An empty value counts as not set in the registry, and setting it also hides a CERTNAME
      // inherited from the shell that runs the tests.
      setenv("CERTNAME", c.certnameEnv.c_str(), 1);
      // The registry knows no key until it is bound, so without this line the CERTNAME cases would
      // find nothing and exit with status 1.
      config::Instance().BindEnv("certname", "CERTNAME");
      // The brackets make an empty name visible as [] and show stray spaces.
      std::cout << "[" << GetCertnameFrom(dir) << "]";
    });
    EXPECT_EQ(r.status, c.wantStatus);
    if (c.wantStatus == 0) {
      EXPECT_EQ(r.out, "[" + c.want + "]");
    }
    EXPECT_EQ(r.Messages(), c.wantMessages);
    for (const auto& rec : r.records) {
      EXPECT_EQ(rec["level"], "ERROR");
      std::string msg = rec["msg"];
      if (msg == "failed to list directory" || msg == "no file found in the directory") {
        EXPECT_EQ(rec["path"], dir);
      }
      if (msg == "no file found in the directory") {
        // The key has to be present with a null value; the contains check tells that apart from a
        // missing key.
        EXPECT_TRUE(rec.contains("error") && rec["error"].is_null());
      }
      if (msg == "failed to fetch hostcert" || msg == "failed to parse hostcert" ||
          msg == "failed to list directory") {
        EXPECT_TRUE(rec["error"].is_string() && !rec["error"].get<std::string>().empty());
      }
      // The key as first block case ends with the same message, so only the error text shows that
      // the NUL byte was the reason.
      if (c.name == "common name with a NUL byte") {
        EXPECT_EQ(rec["error"], "x509: subject common name holds a NUL byte");
      }
    }
  }
}

// Changes PUPPETCERT between calls in one process, so a cached name would show up as a repeated
// line. The multi-cn.pem name is last.c2, which gives the customer id c2. With an empty PUPPETCERT
// the name is empty and has no dot, so the id is empty too, and this last lookup is the only one
// that logs.
TEST_F(CertnameLookupTest, ResolvedAnewOnEveryCall) {
  auto r = RunInChild([&] {
    setenv("PUPPETCERT", certs.Path("node.pem").c_str(), 1);
    std::cout << GetCertname() << " " << GetCustomerID() << "\n";
    setenv("PUPPETCERT", certs.Path("node-ec.pem").c_str(), 1);
    std::cout << GetCertname() << "\n";
    setenv("PUPPETCERT", certs.Path("multi-cn.pem").c_str(), 1);
    std::cout << GetCustomerID() << "\n";
    setenv("PUPPETCERT", "", 1);
    std::cout << "[" << GetCustomerID() << "]\n";
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "web01.c1234 c1234\nweb02.c1234\nc2\n[]\n");
  EXPECT_EQ(r.Messages(), std::vector<std::string>{"failed to fetch hostcert"});
}

// Calls the certificate reader directly, without PUPPETCERT. The error has to name the operation,
// the path and the system's reason, so a new wording in ReadFile needs a change here as well.
TEST_F(CertnameLookupTest, UnreadableCertificateNamesTheFile) {
  auto r = RunInChild(
      [&] { std::cout << "[" << GetCommonNameFromCertFile("/nonexistent/cert.pem") << "]"; });
  EXPECT_EQ(r.out, "[]");
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0]["msg"], "failed to fetch hostcert");
  EXPECT_EQ(r.records[0]["error"], "open /nonexistent/cert.pem: no such file or directory");
}

}  // namespace
}  // namespace helper
