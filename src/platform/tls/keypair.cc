#include "platform/tls/keypair.h"

#include "platform/syserror.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace tls {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct PKCS8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// Decodes a DER private key that uses all of `der`: PKCS #1 RSA, PKCS #8, then SEC 1 EC.
PKeyPtr parsePrivateKey(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = begin + der.size();
  const long len = static_cast<long>(der.size());

  const unsigned char* p = begin;
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  if (key && p == end) return key;

  p = begin;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, PKCS8Deleter> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  if (info && p == end) {
    key.reset(EVP_PKCS82PKEY(info.get()));
    if (key) return key;
  }

  p = begin;
  key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  if (key && p == end) return key;
  return nullptr;
}

}  // namespace

std::expected<KeyPair, platform::Error> X509KeyPair(std::string_view certPEM,
                                                    std::string_view keyPEM) {
  KeyPair pair;
  for (const PEMBlock& block : DecodeAllPEM(certPEM)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block.bytes);
    if (!cert) return std::unexpected(platform::Error::Wrap("tls", cert.error()));
    pair.chain.push_back(std::move(*cert));
  }
  if (pair.chain.empty()) {
    return std::unexpected(
        platform::Error("tls: failed to find any PEM data in certificate input"));
  }

  const PEMBlock* keyBlock = nullptr;
  std::vector<PEMBlock> keyBlocks = DecodeAllPEM(keyPEM);
  for (const PEMBlock& block : keyBlocks) {
    if (block.type == "PRIVATE KEY" || endsWith(block.type, " PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
  }
  if (keyBlock == nullptr) {
    return std::unexpected(platform::Error("tls: failed to find any PEM data in key input"));
  }
  pair.key = parsePrivateKey(keyBlock->bytes);
  ERR_clear_error();
  if (!pair.key) return std::unexpected(platform::Error("tls: failed to parse private key"));

  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(platform::Error("tls: private key does not match public key"));
  }
  return pair;
}

std::expected<KeyPair, platform::Error> LoadX509KeyPair(const std::string& certPath,
                                                        const std::string& keyPath) {
  auto certPEM = platform::ReadFile(certPath);
  if (!certPEM) return std::unexpected(certPEM.error());
  auto keyPEM = platform::ReadFile(keyPath);
  if (!keyPEM) return std::unexpected(keyPEM.error());
  return X509KeyPair(*certPEM, *keyPEM);
}

platform::Status KeyPair::Install(SSL_CTX* ctx) const {
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  bool ok =
      SSL_CTX_use_certificate(ctx, chain.front().get()) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
  for (size_t i = 1; ok && i < chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
  if (!ok) return platform::Error("tls: " + TakeOpenSSLErrors("failed to install key pair"));
  return std::nullopt;
}

}  // namespace tls
