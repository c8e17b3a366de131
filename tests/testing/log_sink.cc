/*
 * Receives log streams over gRPC and keeps a record of each finished call. For each call the
 * service creates a Reader, which reads one line at a time, passes it to the hooks and, when
 * reading ends, files its record in the shared list under the mutex before it sends the status.
 * Calls() copies that list under the same mutex.
 */
#include "testing/log_sink.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

namespace testutil {

// Serves each call with a reactor on the library's own threads; reads are handed straight to the
// reactor, without a hop to a server thread.
class LogSink::Service final : public ::Vornel::CallbackService {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  grpc::ServerReadReactor<LogLine>* SendLog(grpc::CallbackServerContext* context,
                                            ReceiveResponse* response) override {
    return new Reader(this, context, response);
  }

  std::vector<SinkCall> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Owns itself: gRPC calls OnDone once it needs the reactor no more, and that deletes it. One
  // read is outstanding at a time, so the fields need no lock.
  class Reader final : public grpc::ServerReadReactor<LogLine> {
   public:
    Reader(Service* service, grpc::CallbackServerContext* context, ReceiveResponse* response)
        : service_(service), response_(response) {
      const auto& metadata = context->client_metadata();
      auto [first, last] = metadata.equal_range("corlith-cert");
      for (auto it = first; it != last; ++it) {
        // Metadata values are not null-terminated, so they are copied by length.
        call_.certs.emplace_back(it->second.data(), it->second.size());
      }
      auto agent = metadata.find("user-agent");
      if (agent != metadata.end())
        call_.userAgent.assign(agent->second.data(), agent->second.size());
      StartRead(&line_);
    }

    void OnReadDone(bool ok) override {
      // A failed read means that no more lines will come, usually because the client closed its
      // side.
      if (!ok) {
        end();
        return;
      }
      const Options& options = service_->options_;
      ++count_;
      // The next read starts after the hook returns, so a slow hook holds back its own stream.
      if (options.onLine) options.onLine(line_);
      if (options.keepLines) call_.lines.push_back({line_.timestamp(), line_.line(), line_.pipe()});
      StartRead(&line_);
    }

    void OnDone() override { delete this; }

   private:
    void end() {
      const Options& options = service_->options_;
      grpc::Status status = options.closeStatus.value_or(grpc::Status::OK);
      call_.statusCode = status.error_code();
      if (options.onCall) options.onCall(call_);
      {
        // Recording comes before Finish, so a client that has seen its status will find its call
        // in Calls().
        std::lock_guard<std::mutex> lock(service_->mu_);
        service_->calls_.push_back(call_);
      }
      response_->set_message("received " + std::to_string(count_) + " lines");
      Finish(status);
    }

    Service* service_;
    ReceiveResponse* response_;
    LogLine line_;
    SinkCall call_;
    std::size_t count_ = 0;
  };

  // Calls running at the same time share these options, so the hooks can run on several threads at
  // once.
  const Options options_;
  mutable std::mutex mu_;
  std::vector<SinkCall> calls_;
};

std::unique_ptr<LogSink> LogSink::Start(Options options) {
  std::unique_ptr<LogSink> sink(new LogSink());
  sink->service_ = std::make_unique<Service>(std::move(options));
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &sink->port_);
  builder.RegisterService(sink->service_.get());
  sink->server_ = builder.BuildAndStart();
  if (sink->server_ == nullptr || sink->port_ == 0) return nullptr;
  return sink;
}

LogSink::~LogSink() {
  // Shutdown waits for running calls to end, while the service they use still exists; server_ is
  // declared after service_ and is therefore destroyed first.
  if (server_ != nullptr) server_->Shutdown();
}

std::string LogSink::target() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<SinkCall> LogSink::Calls() const { return service_->Calls(); }

}  // namespace testutil
