/*
 * Performs an HTTP exchange with libcurl and follows redirects in its own loop, so that each hop
 * can be checked, given the remaining time and, when no proxy is used, tied to addresses resolved
 * beforehand. Exchange sets the lasting options once on one handle, then sets the address, method
 * and body for each hop. The header and body callbacks fill a Hop that is reset before each
 * transfer. After a failed transfer its contents decide between a reply with a body error and no
 * reply at all.
 */
#include "pkg/tavrin/transport.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "pkg/tavrin/escape.h"
#include "platform/resolve/resolve.h"
#include "platform/tls/trust.h"

namespace tavrin {
namespace {

// Exchange follows this many and fails on the next one. Its failure text spells the number out, so
// the two change together.
constexpr int kMaxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What one hop received.
struct Hop {
  int status = 0;
  bool headersDone = false;  // the header block of a final (non-1xx) reply ended
  bool hasLocation = false;
  std::string body;
  bool bodyTooLarge = false;  // the body went past kMaxBodyBytes (decoded) and was cut off
};

// `prefix` must be in lower case, since only `s` is folded.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (a != prefix[i]) return false;
  }
  return true;
}

// Called by libcurl for each header line, status lines included. A 1xx reply is followed by
// another status line, so each status line clears what the block before it set. In "HTTP/1.1 200
// OK" the first space is at offset 8, and the three characters from offset 9 give 200.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    hop->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    hop->headersDone = false;
    hop->hasLocation = false;
  } else if (line == "\r\n" || line == "\n") {
    hop->headersDone = hop->status >= 200;
  } else if (startsWithNoCase(line, "location:")) {
    hop->hasLocation = true;
  }
  return size * n;
}

// Keeps the decoded body; one beyond kMaxBodyBytes ends the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // The kept body never exceeds the limit, so the subtraction cannot wrap. With 1048000 of 1048576
  // bytes kept, a chunk of 1000 is more than the 576 left: it is dropped whole, and returning 0
  // makes libcurl end the transfer.
  if (size * n > kMaxBodyBytes - hop->body.size()) {
    hop->bodyTooLarge = true;
    return 0;
  }
  hop->body.append(data, size * n);
  return size * n;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  const auto* pair = static_cast<const tls::KeyPair*>(user);
  if (pair->Install(static_cast<SSL_CTX*>(sslctx))) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// For a connection straight to the host of `url`: its addresses, resolved as every channel of the
// program resolves (the hosts file first, DNS within `deadline`), as a CURLOPT_RESOLVE list, so
// that libcurl does not look the name up by its own means. None for an address literal.
std::expected<std::unique_ptr<curl_slist, SlistDeleter>, platform::Error> pinAddresses(
    const std::string& url, std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* host = nullptr;
  char* port = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return nullptr;  // libcurl reports the address itself
  }
  std::string hostName = host;
  curl_free(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return nullptr;
  }
  std::string portText = port;
  curl_free(port);
  if (resolve::ParseLiteral(hostName)) return nullptr;
  auto addresses = resolve::Resolve(hostName, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  // An entry has the form HOST:PORT:ADDRESS,ADDRESS with IPv6 addresses in brackets. libcurl
  // matches it by host and port, which is why the scheme's default port is filled in above.
  std::string entry = hostName + ":" + portText + ":";
  for (size_t i = 0; i < addresses->size(); ++i) {
    const resolve::Address& a = (*addresses)[i];
    if (i > 0) entry += ",";
    entry += a.ipv6 ? "[" + a.text + "]" : a.text;
  }
  std::unique_ptr<curl_slist, SlistDeleter> list(curl_slist_append(nullptr, entry.c_str()));
  if (!list) return std::unexpected(platform::Error("out of memory"));
  return list;
}

// Scheme, lower-case host and port (the scheme's default when none is given) of a URL.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Gives nothing when the address does not parse or a part is missing. With the default port filled
// in, an https address without a port equals the same one with 443.
std::optional<Origin> originOf(const char* url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out = text;
    curl_free(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<Response, ExchangeError> Exchange(const Request& request,
                                                const ExchangeOptions& options) {
  globalInit();
  // The text names the request's own method even after a redirect has turned it into GET, while
  // `url` is the hop that failed.
  auto fail = [&](ExchangeError::Kind kind, const std::string& url, std::string_view detail) {
    std::string method = request.method;
    return std::unexpected(ExchangeError{
        kind, platform::Error(method + " \"" + WithoutQuery(url) + "\": " + std::string(detail))});
  };

  // Parsed only to catch a malformed address early and report it as kBuild; a failure inside the
  // transfer is reported as kSend.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail(ExchangeError::kBuild, request.url, "out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0)) {
    return fail(ExchangeError::kBuild, request.url, curl_url_strerror(rc));
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(ExchangeError::kBuild, request.url, "cannot create an HTTP handle");
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Hop hop;

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The loop below follows redirects instead. With this off, libcurl still reports the target
  // through CURLINFO_REDIRECT_URL.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  if (options.noProxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (options.http11Only) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }
  // The node's own trust store, wherever its distribution keeps it.
  const std::string trustBundle = tls::SystemTrustBundle();
  curl_easy_setopt(h, CURLOPT_CAINFO, trustBundle.c_str());
  if (options.clientCert != nullptr) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, options.clientCert);
  }

  curl_slist* rawHeaders = nullptr;
  // A Content-Type line without a value keeps libcurl from adding its form type to a body.
  std::string contentType = "Content-Type:";
  if (options.contentType) contentType += " " + *options.contentType;
  rawHeaders = curl_slist_append(rawHeaders, contentType.c_str());
  // A name with nothing after the colon removes the header. Otherwise libcurl may send "Expect:
  // 100-continue" with a larger body and wait for the server's answer first.
  rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(rawHeaders);
  if (!headers) return fail(ExchangeError::kBuild, request.url, "out of memory");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;

  for (int redirects = 0;; ++redirects) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (method == "GET") {
      // After a redirect has changed a POST to GET, the handle still carries the old method name,
      // which would override HTTPGET.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      const std::string& data = body ? *body : std::string();
      // The size goes first because COPYPOSTFIELDS copies that many bytes during the call; without
      // it the body would end at its first zero byte. The method name then replaces the POST this
      // implies.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, data.c_str());
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Zero would mean no limit to libcurl, so it must not reach the option. The cast truncates,
      // so 0.4 ms left counts as 0. If 1200 of 5000 ms are used, the next hop gets 3800.
      if (left.count() <= 0) {
        return fail(ExchangeError::kSend, url, "timeout: the exchange took too long");
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    // Made anew for each hop, since a redirect can name another host. libcurl keeps only the
    // pointer, so the list must outlive the transfer.
    std::unique_ptr<curl_slist, SlistDeleter> pinned;
    if (options.noProxy) {
      auto pin = pinAddresses(
          url,
          options.timeout ? deadline : std::chrono::steady_clock::now() + std::chrono::seconds(15));
      if (!pin) return fail(ExchangeError::kSend, url, pin.error().Text());
      pinned = std::move(*pin);
      curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.get());
    }

    // Assigned in place because the callbacks hold the address of `hop`. Without the reset, a
    // redirect's body would be joined to the next one and count toward its limit.
    hop = Hop{};
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    bool followable = isRedirect(hop.status) && hop.hasLocation;
    if (rc != CURLE_OK) {
      std::string detail = hop.bodyTooLarge
                               ? "body larger than " + std::to_string(kMaxBodyBytes) + " bytes"
                           : errbuf[0] ? errbuf
                                       : curl_easy_strerror(rc);
      // Once the final headers are in, the caller gets the status and the part of the body that
      // arrived, along with the error. A redirect that would be followed is no final reply, so its
      // broken body fails the exchange.
      if (hop.headersDone && !followable) {
        return Response{hop.status, std::move(hop.body),
                        platform::Error("reading the reply's body: " + detail)};
      }
      return fail(ExchangeError::kSend, url, detail);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (!isRedirect(static_cast<int>(status)) || next == nullptr) {
      return Response{static_cast<int>(status), std::move(hop.body), std::nullopt};
    }
    if (redirects == kMaxRedirects) {
      return fail(ExchangeError::kSend, url, "stopped after 10 redirects");
    }
    std::string target = next;
    if (options.sameOriginHTTPSRedirectsOnly) {
      // Compared with the original request and not the last hop. The scheme is part of the
      // comparison, so a request made over http has no acceptable target.
      auto from = originOf(request.url.c_str());
      auto to = originOf(target.c_str());
      if (!from || !to || to->scheme != "https" || *to != *from) {
        return fail(ExchangeError::kSend, url,
                    "redirect to \"" + WithoutQuery(target) + "\" refused: only https on " +
                        (from ? from->host + ":" + from->port : std::string("the same host")) +
                        " is followed");
      }
    }
    // A POST answered with 302 goes on as a GET without a body, and HEAD stays HEAD. 307 and 308
    // skip this block and keep both method and body.
    if (status == 301 || status == 302 || status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    url = std::move(target);
  }
}

}  // namespace tavrin
