/*
 * Asks the security exporter over HTTP how many packages have updates and turns the reply into a
 * value or an error. Get makes one request and sorts a failure by whether a status had arrived.
 * GetNumberOfPackageUpdates then decodes the body, as counts for a status below 400 and as an
 * error report otherwise. Failures are logged at debug level, so callers learn of them from the
 * result.
 */
#include "pkg/security/security.h"

#include <curl/curl.h>

#include <memory>

#include "helper/logger/logger.h"
#include "platform/json/decode.h"

namespace security {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// At most one of the two errors is set. With neither set, status and body describe a completed
// reply that was not a redirect.
struct Reply {
  long status = 0;
  std::string body;
  bool bodyTooLarge = false;
  platform::Status transportError;  // no reply at all
  platform::Status bodyError;       // a reply whose body could not be read whole
};

// Keeps the body; a body beyond kMaxBodyBytes ends the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  auto* reply = static_cast<Reply*>(out);
  // The body never grows past the limit, so the subtraction cannot wrap. With 10 bytes of room
  // left, a chunk of 10 is kept and one of 11 is refused.
  if (size * n > kMaxBodyBytes - reply->body.size()) {
    reply->bodyTooLarge = true;
    // Taking fewer bytes than offered makes libcurl stop with a write error.
    return 0;
  }
  reply->body.append(data, size * n);
  return size * n;
}

Reply Get(const std::string& url, long timeoutMs) {
  Reply reply;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    reply.transportError = platform::Error("GET " + url + ": cannot create HTTP client");
    return reply;
  }
  // Starts empty, so that it can be told later whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Another local user may answer on the exporter's unprivileged port while the exporter is down:
  // a redirect is never followed, and nothing but plain HTTP is spoken.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the exporter is on the loopback interface
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(c);
  // Read even after a failure: 0 then means that no status arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // A redirect status is below 400, so without this check its body would be decoded as package
  // counts.
  if (rc == CURLE_OK && reply.status >= 300 && reply.status < 400) {
    reply.transportError = platform::Error("GET " + url + ": redirect (status " +
                                           std::to_string(reply.status) + ") not followed");
    return reply;
  }
  if (rc != CURLE_OK) {
    // The size limit is named first because libcurl would only report a write error for it.
    std::string detail = reply.bodyTooLarge
                             ? "reply body larger than " + std::to_string(kMaxBodyBytes) + " bytes"
                         : errbuf[0] != '\0' ? errbuf
                                             : curl_easy_strerror(rc);
    platform::Error err("GET " + url + ": " + detail);
    // A reply with status 200 that times out halfway is a body error, while a refused connection
    // leaves status 0 and is a transport error.
    if (reply.status > 0) {
      reply.bodyError = err;
    } else {
      reply.transportError = err;
    }
  }
  return reply;
}

}  // namespace

securityExporter::securityExporter(std::string hostURL, long timeoutMs)
    : hostURL_(std::move(hostURL)), timeoutMs_(timeoutMs) {}

PackageUpdatesResult securityExporter::GetNumberOfPackageUpdates() {
  Reply reply = Get(hostURL_ + "/total_number_of_packages_with_update", timeoutMs_);
  if (reply.transportError) {
    logger::Debug("failed to get response from exporter's endpoint",
                  {{"error", *reply.transportError}});
    return {std::nullopt, reply.transportError};
  }
  auto unmarshallFailed = [](const platform::Error& err) {
    logger::Debug("failed to unmarshall response from exporter's endpoint", {{"error", err}});
    return PackageUpdatesResult{std::nullopt, err};
  };
  // A body cut short is reported just like one that does not decode.
  if (reply.bodyError) return unmarshallFailed(*reply.bodyError);

  if (reply.status < 400) {
    TotalNumberOfPackagesWithUpdateResponse r;
    json::Object fields{{json::Field::Int64("total_number_of_packages_with_update",
                                            &r.TotalNumberOfPackagesWithUpdate),
                         json::Field::Bool("has_kernel_update", &r.HasKernelUpdate)}};
    if (auto err = json::Decode(reply.body, fields, json::Trailing::kIgnore)) {
      return unmarshallFailed(*err);
    }
    return {r, std::nullopt};
  }

  CommandErrResponse e;
  json::Object fields{{json::Field::String("output", &e.CmdOutput),
                       json::Field::OptionalString("error", &e.Error)}};
  if (auto err = json::Decode(reply.body, fields, json::Trailing::kIgnore)) {
    return unmarshallFailed(*err);
  }
  if (e.Error) {
    logger::Debug("error occurred in security exporter",
                  {{"error", *e.Error}, {"output", e.CmdOutput}});
    return {std::nullopt, platform::Error(*e.Error)};
  }
  logger::Debug("error occurred in security exporter",
                {{"error", nullptr}, {"output", e.CmdOutput}});
  // Neither a value nor an error is set here, so an empty error alone does not mean that counts
  // are present.
  return {std::nullopt, std::nullopt};
}

}  // namespace security
