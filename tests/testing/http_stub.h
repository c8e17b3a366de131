#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A plain HTTP server on 127.0.0.1 with a port of its own. Each connection gets the scripted raw
// response after its request head has arrived; a silent stub accepts connections and never
// answers. Requests are recorded as their raw head.
class HttpStub {
 public:
  explicit HttpStub(std::string rawResponse, bool silent = false);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const;

  // A raw HTTP/1.1 response with a Content-Length and Connection: close.
  static std::string Response(int status, const std::string& body,
                              const std::string& contentType = "application/json");

 private:
  void Serve();

  std::string response_;
  bool silent_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace testutil
