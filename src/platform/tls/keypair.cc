/*
 * Loads a PEM certificate chain and its private key, checks that they belong together, and
 * presents them as a TLS client certificate when a server asks. Loading yields a KeyPair; Install
 * then registers a callback on an SSL_CTX, which collects each server's request, lets Fits judge
 * it and attaches the pair or nothing. The context keeps a raw pointer to the KeyPair, so the pair
 * must neither move nor be destroyed while connections of that context can still handshake.
 */
#include "platform/tls/keypair.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/syserror.h"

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
  // d2i advances `p` past what it consumed, so this refuses trailing bytes. Each attempt has to
  // start again from `begin`.
  if (key && p == end) return key;

  p = begin;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, PKCS8Deleter> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  if (info && p == end) {
    // PKCS #8 names its own algorithm, so this step is not tied to one key type.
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
    // Other blocks are passed over, so the key may sit in the same file. Order matters: the first
    // certificate is the one matched with the key, the rest are sent as its chain.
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
  // Held in a variable because `keyBlock` points into it after the loop.
  std::vector<PEMBlock> keyBlocks = DecodeAllPEM(keyPEM);
  for (const PEMBlock& block : keyBlocks) {
    // Takes the first match, such as "EC PRIVATE KEY", and skips blocks like "EC PARAMETERS"
    // before it. An "ENCRYPTED PRIVATE KEY" matches too, and then fails to parse.
    if (block.type == "PRIVATE KEY" || endsWith(block.type, " PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
  }
  if (keyBlock == nullptr) {
    return std::unexpected(platform::Error("tls: failed to find any PEM data in key input"));
  }
  pair.key = parsePrivateKey(keyBlock->bytes);
  // Failed attempts leave entries in the thread's OpenSSL error queue even when a later one
  // succeeds, and a later SSL_get_error could take them for its own.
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

namespace {

// The signature schemes this key can sign a handshake with, at the security level of the
// system's OpenSSL (no SHA-1). In TLS 1.3 RSA keys sign with PSS only and ECDSA keys with the
// hash of their curve.
std::vector<std::uint16_t> schemesFor(EVP_PKEY* key, bool tls13) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      if (tls13) return {0x0804, 0x0805, 0x0806};
      return {0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
    case EVP_PKEY_RSA_PSS:
      return {0x0809, 0x080a, 0x080b};
    case EVP_PKEY_ED25519:
      return {0x0807};
    case EVP_PKEY_ED448:
      return {0x0808};
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return {};
      std::string_view g(group, len);
      // A key on another curve gets 0, and so has no scheme to offer in TLS 1.3.
      std::uint16_t own = g == "prime256v1"  ? 0x0403
                          : g == "secp384r1" ? 0x0503
                          : g == "secp521r1" ? 0x0603
                                             : 0;
      if (tls13) return own != 0 ? std::vector<std::uint16_t>{own} : std::vector<std::uint16_t>{};
      return {0x0403, 0x0503, 0x0603};
    }
    default:
      return {};
  }
}

// Called by OpenSSL when the server asks for a client certificate: sets the pair on the
// connection when it fits the request, else leaves the connection without one.
int chooseClientCertificate(SSL* ssl, void* arg) {
  const auto* pair = static_cast<const KeyPair*>(arg);
  CertificateRequest request;
  request.tls13 = SSL_version(ssl) == TLS1_3_VERSION;
  // Index -1 only asks for the number of schemes.
  int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char rsig = 0, rhash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    // The hash is the high byte: hash 4 and signature 3 give 0x0403, the form schemesFor uses.
    request.signatureSchemes.push_back(static_cast<std::uint16_t>((rhash << 8) | rsig));
  }
  if (const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl)) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      // Borrowed from the connection; the request does not outlive this call.
      request.authorities.push_back(sk_X509_NAME_value(names, i));
    }
  }
  // Drops whatever certificate the connection already had, so that returning 1 below really sends
  // none. Returning 0 would fail the handshake instead.
  SSL_certs_clear(ssl);
  if (!pair->Fits(request)) return 1;  // an empty certificate list

  STACK_OF(X509)* extra = sk_X509_new_null();
  bool ok = extra != nullptr;
  // Starts at 1 because the leaf is passed on its own.
  for (size_t i = 1; ok && i < pair->chain.size(); ++i) {
    ok = sk_X509_push(extra, pair->chain[i].get()) > 0;
  }
  // SSL_use_cert_and_key takes its own references.
  ok = ok && SSL_use_cert_and_key(ssl, pair->chain.front().get(), pair->key.get(), extra, 1) == 1;
  // Frees the stack alone; the certificates in it still belong to the chain.
  sk_X509_free(extra);
  return ok ? 1 : 0;
}

}  // namespace

bool KeyPair::Fits(const CertificateRequest& request) const {
  if (chain.empty() || !key) return false;
  // A TLS 1.2 request always lists schemes; one without them accepts the defaults.
  if (!request.signatureSchemes.empty()) {
    bool signable = false;
    for (std::uint16_t own : schemesFor(key.get(), request.tls13)) {
      for (std::uint16_t asked : request.signatureSchemes) signable = signable || own == asked;
    }
    if (!signable) return false;
  }
  if (request.authorities.empty()) return true;
  for (const X509Ptr& cert : chain) {
    const X509_NAME* issuer = X509_get_issuer_name(cert.get());
    for (const X509_NAME* name : request.authorities) {
      if (X509_NAME_cmp(issuer, name) == 0) return true;
    }
  }
  return false;
}

platform::Status KeyPair::Install(SSL_CTX* ctx) const {
  if (chain.empty() || !key) return platform::Error("tls: no key pair to install");
  // Keeps OpenSSL from completing the chain out of its certificate store, so just the loaded
  // certificates are sent.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // The cast only fits the void pointer; the callback reads the pair as const.
  SSL_CTX_set_cert_cb(ctx, chooseClientCertificate, const_cast<KeyPair*>(this));
  return std::nullopt;
}

}  // namespace tls
