// Certificate and key pairs. The input is the certificate PEM, a NUL byte and the key PEM.
// Whatever the two texts, the result is a pair or an error; a pair has a certificate, its key
// matches that certificate's public key, and installing it into a TLS context works or gives an
// error.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "fuzz_util.h"
#include "platform/tls/keypair.h"

namespace {

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzzutil::Text(data, size);
  size_t nul = input.find('\0');
  std::string_view certPEM = input.substr(0, nul);
  std::string_view keyPEM =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto pair = tls::X509KeyPair(certPEM, keyPEM);
  if (!pair) {
    FUZZ_CHECK(!pair.error().Text().empty(), "");
    return 0;
  }
  FUZZ_CHECK(!pair->chain.empty() && pair->key != nullptr, "");
  FUZZ_CHECK(X509_check_private_key(pair->chain.front().get(), pair->key.get()) == 1, "");
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  FUZZ_CHECK(ctx != nullptr, "");
  // The TLS library may still refuse a certificate of the chain (a key below its security level,
  // one it cannot decode); that must come back as the call's error.
  auto err = pair->Install(ctx.get());
  FUZZ_CHECK(!err || err->Text().starts_with("tls: "), err->Text());
  return 0;
}
