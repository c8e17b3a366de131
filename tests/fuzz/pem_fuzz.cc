// PEM blocks and X.509 certificates. Whatever the text: the first block is the first of all the
// blocks; blocks written again as PEM decode into the same blocks; a certificate is parsed from
// each block (and from the raw bytes as DER) or refused, and the subject common name of one that
// parses is refused or valid UTF-8 without NUL, since it becomes the node certname in headers and
// paths.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "fuzz_util.h"
#include "platform/tls/pem.h"

namespace {

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

bool PlainType(const std::string& type) {
  if (type.empty()) return false;
  for (char c : type) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) return false;
  }
  return type.front() != ' ' && type.back() != ' ';
}

void CheckCertificate(std::string_view der) {
  auto cert = tls::ParseCertificate(der);
  if (!cert) {
    FUZZ_CHECK(!cert.error().Text().empty(), "");
    return;
  }
  auto name = tls::SubjectCommonName(cert->get());
  if (!name) {
    FUZZ_CHECK(!name.error().Text().empty(), "");
    return;
  }
  const std::string& cn = *name;
  FUZZ_CHECK(fuzzutil::IsValidUTF8(cn), cn);
  FUZZ_CHECK(cn.find('\0') == std::string::npos, cn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  auto all = tls::DecodeAllPEM(text);
  auto first = tls::DecodeFirstPEM(text);
  FUZZ_CHECK(first.has_value() == !all.empty(), text);
  if (first) FUZZ_CHECK(first->type == all[0].type && first->bytes == all[0].bytes, text);

  std::string again;
  bool plain = true;
  for (const auto& block : all) {
    plain = plain && PlainType(block.type);
    std::unique_ptr<BIO, BIODeleter> out(BIO_new(BIO_s_mem()));
    PEM_write_bio(out.get(), block.type.c_str(), "",
                  reinterpret_cast<const unsigned char*>(block.bytes.data()),
                  static_cast<long>(block.bytes.size()));
    char* p = nullptr;
    long n = BIO_get_mem_data(out.get(), &p);
    again.append(p, static_cast<size_t>(n));
    CheckCertificate(block.bytes);
  }
  if (plain) {
    auto reread = tls::DecodeAllPEM(again);
    FUZZ_CHECK(reread.size() == all.size(), again);
    for (size_t i = 0; i < all.size(); ++i) {
      FUZZ_CHECK(reread[i].type == all[i].type && reread[i].bytes == all[i].bytes, again);
    }
  }
  CheckCertificate(text);
  return 0;
}
