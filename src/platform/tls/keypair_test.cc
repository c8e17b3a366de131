/*
 * Runs tables of certificate and key files through LoadX509KeyPair, then checks the loaded chain,
 * the exact error text, or the answer of Fits for a given request. The files come from one set of
 * development certificates held by the fixture, and inputs that need an unusual layout are
 * assembled from them in a scratch directory. The last test leaves key pairs aside and calls the
 * PEM and certificate parsers directly with text written in the test.
 */
#include "platform/tls/keypair.h"

#include <gtest/gtest.h>

#include "testing/devservice.h"
#include "testing/scratch.h"

namespace tls {
namespace {

class KeyPairTest : public ::testing::Test {
 protected:
  const testutil::DevCerts& certs = testutil::DevCerts::For("mgmt.tavrin.test");
};

// The subject of each certificate shows the order as well as the count: the holder's own
// certificate has to come first, and in the two-certificate file the intermediate has to follow
// it.
TEST_F(KeyPairTest, LoadsEveryKeyFormAndTheWholeChain) {
  struct Case {
    std::string cert, key, leafCN;
    size_t chain;
  } cases[] = {
      {"node.pem", "node.key", "web01.c1234", 1},        // PKCS #8
      {"node.pem", "node-pkcs1.key", "web01.c1234", 1},  // PKCS #1
      {"node-ec.pem", "node-ec.key", "web02.c1234", 1},  // SEC 1 EC
      {"node-int.pem", "node-int.key", "web03.c1234", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    auto pair = LoadX509KeyPair(certs.Path(c.cert), certs.Path(c.key));
    ASSERT_TRUE(pair) << pair.error().Text();
    // A fatal check, because front() and chain[1] below are valid only when the chain has the
    // expected length.
    ASSERT_EQ(pair->chain.size(), c.chain);
    // An unreadable name becomes "(error)", so it shows up as a plain mismatch instead of an
    // access to a missing value.
    EXPECT_EQ(SubjectCommonName(pair->chain.front().get()).value_or("(error)"), c.leafCN);
    if (c.chain == 2) {
      EXPECT_EQ(SubjectCommonName(pair->chain[1].get()).value_or("(error)"),
                "Puppet Intermediate CA");
    }
  }
}

TEST_F(KeyPairTest, Refusals) {
  testutil::ScratchDir scratch;
  // Other blocks around the certificate are skipped; the key file may hold a certificate first.
  std::string mixed = "# comment\n" + testutil::ReadTextFile(certs.Path("other.key")) +
                      testutil::ReadTextFile(certs.Path("node.pem"));
  // The block ahead of the certificate is a key that does not belong to it. Loading this file with
  // node.key shows that a key found in the certificate input is not taken as the pair's key.
  testutil::WriteTextFile(scratch.Path("mixed.pem"), mixed);
  std::string certThenKey = testutil::ReadTextFile(certs.Path("node.pem")) +
                            testutil::ReadTextFile(certs.Path("node.key"));
  testutil::WriteTextFile(scratch.Path("cert-then-key.pem"), certThenKey);
  testutil::WriteTextFile(scratch.Path("empty.pem"), "");

  // The key is compared with the first certificate only, so the reversed chain is refused even
  // though the matching certificate is in the file. A certificate input with only a key block
  // gives the same error as an empty one, and a key input with only a certificate counts as
  // holding no key.
  struct Case {
    std::string cert, key;
    std::string wantError;  // empty: loads
  } cases[] = {
      {certs.Path("node.pem"), certs.Path("other.key"),
       "tls: private key does not match public key"},
      {certs.Path("node.pem"), certs.Path("node-ec.key"),
       "tls: private key does not match public key"},
      {certs.Path("node-int-reversed.pem"), certs.Path("node-int.key"),
       "tls: private key does not match public key"},
      {certs.Path("node.pem"), certs.Path("node-encrypted.key"),
       "tls: failed to parse private key"},
      {certs.Path("node.key"), certs.Path("node.key"),
       "tls: failed to find any PEM data in certificate input"},
      {scratch.Path("empty.pem"), certs.Path("node.key"),
       "tls: failed to find any PEM data in certificate input"},
      {certs.Path("node.pem"), certs.Path("node.pem"),
       "tls: failed to find any PEM data in key input"},
      {"/nonexistent/node.pem", certs.Path("node.key"),
       "open /nonexistent/node.pem: no such file or directory"},
      {certs.Path("node.pem"), "/nonexistent/node.key",
       "open /nonexistent/node.key: no such file or directory"},
      {scratch.Path("mixed.pem"), certs.Path("node.key"), ""},
      {certs.Path("node.pem"), scratch.Path("cert-then-key.pem"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    auto pair = LoadX509KeyPair(c.cert, c.key);
    if (c.wantError.empty()) {
      EXPECT_TRUE(pair) << pair.error().Text();
    } else {
      ASSERT_FALSE(pair);
      EXPECT_EQ(pair.error().Text(), c.wantError);
    }
  }
}

// Whether a key pair fits a server's certificate request: the schemes its key can sign with (in
// TLS 1.3 RSA only with PSS, ECDSA only with its curve's hash), and an issuer in its chain among
// the named authorities.
TEST_F(KeyPairTest, FitsTheRequest) {
  // Returns the whole certificate, not just its subject, because the name pointers taken below
  // point into it. A file without a PEM block is parsed as empty text, which fails and is reported
  // by the expectation; the result is then null.
  auto subjectOf = [&](const std::string& name) {
    auto pem = DecodeFirstPEM(testutil::ReadTextFile(certs.Path(name)));
    auto cert = ParseCertificate(pem ? pem->bytes : "");
    EXPECT_TRUE(cert) << name;
    if (!cert) return X509Ptr();
    return std::move(*cert);
  };
  // These three owners must stay in scope until the loop ends: X509_get_subject_name hands out a
  // pointer inside the certificate, and the requests store it as is.
  X509Ptr puppetCA = subjectOf("puppet-ca.pem"), puppetInt = subjectOf("puppet-int.pem"),
          otherCA = subjectOf("untrusted-ca.pem");
  const X509_NAME* puppet = X509_get_subject_name(puppetCA.get());
  const X509_NAME* intermediate = X509_get_subject_name(puppetInt.get());
  const X509_NAME* other = X509_get_subject_name(otherCA.get());
  // TLS 1.2 reads 0x0503 as ECDSA with SHA-384 on whatever curve the key has, while TLS 1.3 ties
  // it to P-384. The P-256 key therefore fits it in the first case and not in the second.
  const std::vector<std::uint16_t> pss = {0x0804}, pkcs1 = {0x0401}, p256 = {0x0403},
                                   p384 = {0x0503};
  // One matching authority is enough, as {other, puppet} shows. With the full chain either the
  // intermediate, which issued the leaf, or the root, which issued the intermediate, may be named.
  // With the leaf alone the root is no longer the issuer of a certificate in the chain, so the
  // pair does not fit.
  struct Case {
    std::string name, cert, key;
    CertificateRequest request;
    bool fits;
  } cases[] = {
      {"nothing asked", "node.pem", "node.key", {}, true},
      {"node CA named", "node.pem", "node.key", {true, pss, {other, puppet}}, true},
      {"other CA named", "node.pem", "node.key", {true, pss, {other}}, false},
      {"RSA with PKCS #1 in TLS 1.2", "node.pem", "node.key", {false, pkcs1, {}}, true},
      {"RSA with PKCS #1 only in TLS 1.3", "node.pem", "node.key", {true, pkcs1, {}}, false},
      {"RSA, ECDSA asked for", "node.pem", "node.key", {false, p256, {}}, false},
      {"P-256 with its hash", "node-ec.pem", "node-ec.key", {true, p256, {}}, true},
      {"P-256, P-384 scheme in TLS 1.3", "node-ec.pem", "node-ec.key", {true, p384, {}}, false},
      {"P-256, P-384 scheme in TLS 1.2", "node-ec.pem", "node-ec.key", {false, p384, {}}, true},
      {"chain, root named", "node-int.pem", "node-int.key", {true, p256, {puppet}}, true},
      {"chain, intermediate named",
       "node-int.pem",
       "node-int.key",
       {true, p256, {intermediate}},
       true},
      {"leaf without its chain, root named",
       "node-int-leaf.pem",
       "node-int.key",
       {true, p256, {puppet}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoadX509KeyPair(certs.Path(c.cert), certs.Path(c.key));
    ASSERT_TRUE(pair) << pair.error().Text();
    EXPECT_EQ(pair->Fits(c.request), c.fits);
  }
}

TEST(PEMTest, FirstBlockOfAnyTypeAndCertificateParsing) {
  std::string data = "leading text\n-----BEGIN FOO-----\naGVsbG8=\n-----END FOO-----\n";
  auto block = DecodeFirstPEM(data);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "FOO");
  EXPECT_EQ(block->bytes, "hello");
  EXPECT_FALSE(DecodeFirstPEM("no pem at all"));
  EXPECT_FALSE(DecodeFirstPEM(""));

  // The decoded bytes "hello" start with 0x68, not with 0x30, the SEQUENCE tag that opens a DER
  // certificate, so parsing has to fail. Only the prefix is compared, as the rest of the text
  // comes from OpenSSL.
  auto cert = ParseCertificate(block->bytes);
  ASSERT_FALSE(cert);
  EXPECT_TRUE(cert.error().Text().starts_with("x509: ")) << cert.error().Text();
}

}  // namespace
}  // namespace tls
