#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "platform/error.h"
#include "platform/tls/pem.h"

namespace tls {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// A client certificate chain with its private key. The first certificate is the holder's own and
// the key matches its public key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PKeyPtr key;

  // Makes `ctx` present exactly this chain and sign with this key; no certificate of the context's
  // trust store is added to the chain.
  platform::Status Install(SSL_CTX* ctx) const;
};

// Builds a key pair from PEM data. Every CERTIFICATE block of `certPEM` is taken, in order, and
// other blocks are skipped; the key is the first block of `keyPEM` whose type is "PRIVATE KEY" or
// ends in " PRIVATE KEY", in PKCS #1, PKCS #8 or EC form, unencrypted.
std::expected<KeyPair, platform::Error> X509KeyPair(std::string_view certPEM,
                                                    std::string_view keyPEM);

// Reads both files and builds the key pair from them.
std::expected<KeyPair, platform::Error> LoadX509KeyPair(const std::string& certPath,
                                                        const std::string& keyPath);

}  // namespace tls
