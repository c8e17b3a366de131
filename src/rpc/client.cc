/*
 * Runs a client-streaming gRPC call as blocking steps on top of the asynchronous API. SendLog
 * opens the stream, Send writes lines, and CloseAndRecv ends it and takes the reply; they start
 * operations on the call's own completion queue and let await take the event of one before
 * starting the next. A step that runs out of time cancels the call, and a call that does not react
 * even to that is abandoned.
 */
#include "rpc/client.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>
#include <utility>
#include <vector>

namespace rpc {
namespace {

// An unlisted code gives an empty name, which StatusText replaces with the number, as in
// "Code(42)".
std::string_view codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return {};
  }
}

void discardGrpcLog(gpr_log_func_args*) {}

}  // namespace

std::string StatusText(const grpc::Status& status) {
  std::string_view name = codeName(status.error_code());
  std::string code =
      name.empty() ? "Code(" + std::to_string(status.error_code()) + ")" : std::string(name);
  return "rpc error: code = " + code + " desc = " + status.error_message();
}

Vornel_SendLogClient::Vornel_SendLogClient(std::unique_ptr<grpc::ClientContext> context)
    : call_(std::make_unique<CallState>()) {
  call_->context = std::move(context);
}

namespace {

std::chrono::system_clock::time_point after(std::chrono::milliseconds timeout) {
  return std::chrono::system_clock::now() + timeout;
}

}  // namespace

// Whole seconds are shortened: 5000 ms reads "5s", 1500 ms "1500ms" and 0 "0s".
std::string DurationText(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// An unfinished call is cancelled and finished first, and the queue must be shut down and drained
// before it is destroyed. finish can itself abandon the call, hence the second look at abandoned_.
Vornel_SendLogClient::~Vornel_SendLogClient() {
  if (call_->writer != nullptr && !finished_ && !abandoned_) {
    call_->context->TryCancel();
    finish();
  }
  if (!abandoned_) {
    call_->cq.Shutdown();
    void* tag;
    bool ok;
    // One deadline for the whole drain, however many events come.
    const auto deadline = after(kCancelGrace);
    for (;;) {
      auto next = call_->cq.AsyncNext(&tag, &ok, deadline);
      if (next == grpc::CompletionQueue::SHUTDOWN) return;
      if (next == grpc::CompletionQueue::TIMEOUT) break;
    }
  }
  // The library may still complete an operation into the call's state: it stays allocated, and
  // reachable, for the rest of the process.
  static std::mutex mu;
  // Held through a pointer that is never deleted, so static destruction at exit does not free the
  // states either.
  static std::vector<std::unique_ptr<CallState>>* kept =
      new std::vector<std::unique_ptr<CallState>>;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::move(call_));
}

// Takes the event of the one operation in flight and returns whether it succeeded in time. The tag
// is not compared, so no second operation may be started before the first is awaited. `late` is
// written only on a timeout; callers set it to false beforehand.
bool Vornel_SendLogClient::await(std::chrono::system_clock::time_point deadline, bool* late) {
  if (abandoned_) return false;
  void* tag = nullptr;
  bool ok = false;
  switch (call_->cq.AsyncNext(&tag, &ok, deadline)) {
    case grpc::CompletionQueue::GOT_EVENT:
      return ok;
    case grpc::CompletionQueue::SHUTDOWN:
      return false;
    case grpc::CompletionQueue::TIMEOUT:
      break;
  }
  call_->context->TryCancel();
  if (late != nullptr) *late = true;
  // The cancelled operation still delivers an event, which has to be taken here or the next await
  // would mistake it for its own. If none comes, the queue is not used again.
  if (call_->cq.AsyncNext(&tag, &ok, after(kCancelGrace)) != grpc::CompletionQueue::GOT_EVENT) {
    abandoned_ = true;
  }
  return false;
}

grpc::Status Vornel_SendLogClient::finish() {
  // Set before Finish is started, so that the destructor does not start it a second time.
  finished_ = true;
  if (!abandoned_) {
    call_->writer->Finish(&call_->status, this);
    await(after(kCancelGrace));
  }
  if (abandoned_) return grpc::Status(grpc::StatusCode::CANCELLED, "the call was given up");
  return call_->status;
}

// A failed write gives only "EOF"; the reason is in the final status, which CloseAndRecv fetches.
// After a timeout the call is finished here, so a later CloseAndRecv gives "EOF" too.
platform::Status Vornel_SendLogClient::Send(const LogLine& line, bool more,
                                            std::chrono::milliseconds timeout) {
  if (!broken_ && !finished_ && !abandoned_) {
    grpc::WriteOptions options;
    if (more) options.set_buffer_hint();
    call_->writer->Write(line, options, this);
    bool late = false;
    if (await(after(timeout), &late)) return std::nullopt;
    broken_ = true;
    if (late) {
      dropped_ = true;
      finish();
      return platform::Error(StatusText(
          grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                       "the log-stream server took no line for " + DurationText(timeout))));
    }
  }
  return platform::Error("EOF");
}

std::expected<ReceiveResponse, platform::Error> Vornel_SendLogClient::CloseAndRecv(
    std::chrono::milliseconds timeout) {
  if (finished_ || abandoned_) return std::unexpected(platform::Error("EOF"));
  // Both steps share this deadline: of 5 s, a WritesDone that takes 2 s leaves Finish 3 s.
  const auto deadline = after(timeout);
  bool late = false;
  if (!broken_) {
    call_->writer->WritesDone(this);
    if (!await(deadline, &late)) broken_ = true;
  }
  if (!late) {
    finished_ = true;
    call_->writer->Finish(&call_->status, this);
    await(deadline, &late);
  } else {
    finish();
  }
  // After a timeout the status may reflect only the cancellation made in await, so the timeout is
  // reported instead.
  if (late) {
    return std::unexpected(platform::Error(StatusText(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                     "the log-stream server did not answer within " + DurationText(timeout)))));
  }
  if (!call_->status.ok()) return std::unexpected(platform::Error(StatusText(call_->status)));
  return std::move(call_->response);
}

VornelClient::VornelClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(::Vornel::NewStub(std::move(conn))) {}

std::expected<std::unique_ptr<Vornel_SendLogClient>, platform::Error> VornelClient::SendLog(
    std::unique_ptr<grpc::ClientContext> context, std::chrono::system_clock::time_point openBy) {
  std::unique_ptr<Vornel_SendLogClient> stream(new Vornel_SendLogClient(std::move(context)));
  Vornel_SendLogClient::CallState& call = *stream->call_;
  call.writer = stub_->PrepareAsyncSendLog(call.context.get(), &call.response, &call.cq);
  call.writer->StartCall(stream.get());
  bool late = false;
  if (!stream->await(openBy, &late)) {
    grpc::Status status = stream->finish();
    if (late) {
      status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                            "no connection to the log-stream server in time");
    }
    // A failed opening must not be reported with an OK code.
    if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "stream failed to open");
    return std::unexpected(platform::Error(StatusText(status)));
  }
  return stream;
}

VornelClient NewVornelClient(std::shared_ptr<grpc::Channel> conn) {
  return VornelClient(std::move(conn));
}

void SilenceLibraryLogs() {
  // These settings are process-wide, so one call makes them and later ones do nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(discardGrpcLog);
    google::protobuf::SetLogHandler(nullptr);
  });
}

}  // namespace rpc
