#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/logs.grpc.pb.h"

namespace testutil {

// One line as the log-stream server received it.
struct SinkLine {
  std::uint64_t timestamp = 0;
  std::string line;
  std::string pipe;
};

// One finished SendLog call.
struct SinkCall {
  std::vector<std::string> certs;  // every value of the metadata "corlith-cert"
  std::string userAgent;
  std::vector<SinkLine> lines;  // empty when the sink does not keep lines
  int statusCode = 0;           // the status the sink answered with
};

// A plain (no TLS) gRPC log-stream server on 127.0.0.1 at a free port, serving SendLog in this
// process. Calls are served on the library's threads.
class LogSink {
 public:
  struct Options {
    // The status every call ends with once the client has closed its side; OK when unset.
    std::optional<grpc::Status> closeStatus;
    // Whether calls keep their lines for Calls(); a long stream is cheaper without.
    bool keepLines = true;
    // Sees each line as it arrives, on the call's thread.
    std::function<void(const LogLine&)> onLine;
    // Sees each finished call before its status is sent.
    std::function<void(const SinkCall&)> onCall;
  };

  // Starts listening; nothing when the server cannot start.
  static std::unique_ptr<LogSink> Start(Options options);
  ~LogSink();

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string target() const;
  // The finished calls so far, in the order they finished.
  std::vector<SinkCall> Calls() const;

 private:
  class Service;
  LogSink() = default;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace testutil
