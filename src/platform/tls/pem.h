#pragma once

#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tls {

// One PEM block: the type named on its BEGIN line and the decoded contents.
struct PEMBlock {
  std::string type;
  std::string bytes;
};

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The first PEM block in `data`, whatever its type; text before it is skipped. Nothing when the
// data holds no block that decodes.
std::optional<PEMBlock> DecodeFirstPEM(std::string_view data);

// Every PEM block in `data`, in order, up to the first one that does not decode.
std::vector<PEMBlock> DecodeAllPEM(std::string_view data);

// Parses DER bytes as one X.509 certificate; trailing bytes are an error.
std::expected<X509Ptr, platform::Error> ParseCertificate(std::string_view der);

// The subject's common name as UTF-8: the last common-name attribute when there are several, the
// empty text when there is none. A name that cannot be read as text, or that holds a NUL byte
// (which would cut it short in paths and C strings), is an error.
std::expected<std::string, platform::Error> SubjectCommonName(const X509* cert);

// The reasons queued by OpenSSL on this thread, joined by "; ", or `fallback` when none is queued.
// The queue is emptied.
std::string TakeOpenSSLErrors(std::string_view fallback);

}  // namespace tls
