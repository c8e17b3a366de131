#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "pkg/tavrin/client.h"
#include "platform/error.h"
#include "platform/tls/keypair.h"

namespace tavrin {

// The largest reply body kept, counted after gzip decoding; a longer body fails the exchange's
// reading of it (`bodyError`).
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

// How one HTTP exchange is made. The defaults are an ordinary client: proxy from the environment,
// the HTTP version libcurl prefers, no time limit, no client certificate, no Content-Type.
struct ExchangeOptions {
  // Presented, with its chain, when the server asks for a client certificate.
  const tls::KeyPair* clientCert = nullptr;
  // One limit over the whole exchange: connecting, TLS, sending, redirects and the reply's body.
  std::optional<std::chrono::milliseconds> timeout;
  // Straight to the host, whatever the proxy environment variables say; the host name is resolved
  // as every channel of the program resolves it (resolve::Resolve, within the time limit).
  bool noProxy = false;
  // HTTP/1.1 only, no application protocol offered in the TLS handshake, TLS 1.2 or later.
  bool http11Only = false;
  std::optional<std::string> contentType;
  // Redirects are followed only to https on the request's own host and port (443 when none is
  // given); a redirect anywhere else is the exchange's error, and nothing is sent there.
  bool sameOriginHTTPSRedirectsOnly = false;
};

// One request. Without a body a GET sends no length and any other method "Content-Length: 0".
struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> body;
};

// Why an exchange gave no reply.
struct ExchangeError {
  enum Kind {
    kBuild,  // the request could not be built (an address that does not parse)
    kSend,   // connecting, TLS, sending, the time limit or redirects failed before a reply
  } kind;
  platform::Error error;
};

// Sends the request with a fresh libcurl handle, asking for gzip and decoding it, and follows up
// to 10 redirects in a row (301, 302 and 303 go on as GET without a body, 307 and 308 repeat the
// method and body); the 11th is an error, and so is one that `sameOriginHTTPSRedirectsOnly`
// refuses. The reply's body is read inside the exchange: when the
// final reply's status line arrived but its body failed, the reply comes back with `bodyError`.
std::expected<Response, ExchangeError> Exchange(const Request& request,
                                                const ExchangeOptions& options);

}  // namespace tavrin
