/*
 * Splits PEM text into typed blocks and reads DER certificates through OpenSSL, copying results
 * into C++ strings and owning pointers. Both PEM decoders pull blocks from a memory BIO through
 * one helper. OpenSSL's per-thread error queue is shared by these functions: the helper clears it
 * when reading stops, and the certificate functions drain it into their error text.
 */
#include "platform/tls/pem.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tls {
namespace {

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Reads the next PEM block from `bio`; nothing at the end of the data or on a block that does
// not decode.
std::optional<PEMBlock> nextBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // End of data is a failure to OpenSSL too and queues a "no start line" error. Left there, it
  // would turn up in the text of a later, unrelated failure.
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The length is passed explicitly because decoded data may contain zero bytes.
  PEMBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace


std::optional<PEMBlock> DecodeFirstPEM(std::string_view data) {
  // The BIO reads `data` in place without copying it, so the view has to stay valid until the last
  // block is read.
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return std::nullopt;
  return nextBlock(bio.get());
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view data) {
  std::vector<PEMBlock> out;
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return out;
  while (auto block = nextBlock(bio.get())) out.push_back(std::move(*block));
  return out;
}

std::expected<X509Ptr, platform::Error> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  // d2i_X509 moves `p` past the certificate it parsed; bytes left before `end` are what the
  // trailing data check finds.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return std::unexpected(
        platform::Error("x509: malformed certificate: " + TakeOpenSSLErrors("parse failed")));
  }
  if (p != end) return std::unexpected(platform::Error("x509: trailing data"));
  return cert;
}

std::expected<std::string, platform::Error> SubjectCommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return "";
  // Each search resumes after index i and gives a negative value when no more are found. With
  // common names at entries 1 and 3, `last` ends as 3.
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    return std::unexpected(
        platform::Error("x509: subject common name: " + TakeOpenSSLErrors("not readable as text")));
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  if (out.find('\0') != std::string::npos) {
    return std::unexpected(platform::Error("x509: subject common name holds a NUL byte"));
  }
  return out;
}

std::string TakeOpenSSLErrors(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the reasons
  // come out in the order they were queued.
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace tls
