#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/tls/pem.h"

namespace tls {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// What a server's request for a client certificate accepts.
struct CertificateRequest {
  bool tls13 = false;
  // The signature schemes the server lists (TLS code points such as 0x0804, rsa_pss_rsae_sha256).
  std::vector<std::uint16_t> signatureSchemes;
  // The distinguished names of the authorities whose certificates the server accepts; empty when
  // it names none.
  std::vector<const X509_NAME*> authorities;
};

// A client certificate chain with its private key. The first certificate is the holder's own and
// the key matches its public key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PKeyPtr key;

  // True when the key can sign with a scheme the request lists and, when the request names
  // authorities, a certificate of the chain was issued by one of them.
  bool Fits(const CertificateRequest& request) const;

  // Makes `ctx` present exactly this chain, signed with this key, when a server asks for a client
  // certificate and the pair fits its request; otherwise the client sends an empty certificate
  // list and the server decides. No certificate of the context's trust store is added to the
  // chain. The pair must outlive every connection made with `ctx`.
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
