#include "rpc/client.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>
#include <utility>

namespace rpc {
namespace {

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
    : context_(std::move(context)) {}

Vornel_SendLogClient::~Vornel_SendLogClient() {
  if (writer_ != nullptr && !finished_) {
    context_->TryCancel();
    finish();
  }
  cq_.Shutdown();
  void* tag;
  bool ok;
  while (cq_.Next(&tag, &ok)) {
  }
}

bool Vornel_SendLogClient::await(std::chrono::system_clock::time_point deadline, bool* late) {
  void* tag = nullptr;
  bool ok = false;
  switch (cq_.AsyncNext(&tag, &ok, deadline)) {
    case grpc::CompletionQueue::GOT_EVENT:
      return ok;
    case grpc::CompletionQueue::SHUTDOWN:
      return false;
    case grpc::CompletionQueue::TIMEOUT:
      break;
  }
  // Cancelling completes the operation at once, as failed.
  context_->TryCancel();
  if (late != nullptr) *late = true;
  cq_.Next(&tag, &ok);
  return false;
}

namespace {

std::chrono::system_clock::time_point after(std::chrono::milliseconds timeout) {
  return std::chrono::system_clock::now() + timeout;
}

std::string seconds(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

grpc::Status Vornel_SendLogClient::finish() {
  grpc::Status status;
  writer_->Finish(&status, this);
  await();
  finished_ = true;
  return status;
}

platform::Status Vornel_SendLogClient::Send(const LogLine& line, bool more,
                                            std::chrono::milliseconds timeout) {
  if (!broken_ && !finished_) {
    grpc::WriteOptions options;
    if (more) options.set_buffer_hint();
    writer_->Write(line, options, this);
    bool late = false;
    if (await(after(timeout), &late)) return std::nullopt;
    broken_ = true;
    if (late) {
      dropped_ = true;
      finish();
      return platform::Error(
          StatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                  "the log-stream server took no line for " + seconds(timeout))));
    }
  }
  return platform::Error("EOF");
}

std::expected<ReceiveResponse, platform::Error> Vornel_SendLogClient::CloseAndRecv(
    std::chrono::milliseconds timeout) {
  if (finished_) return std::unexpected(platform::Error("EOF"));
  const auto deadline = after(timeout);
  bool late = false;
  if (!broken_) {
    writer_->WritesDone(this);
    if (!await(deadline, &late)) broken_ = true;
  }
  grpc::Status status;
  if (!late) {
    writer_->Finish(&status, this);
    await(deadline, &late);
    finished_ = true;
  } else {
    finish();
  }
  if (late) {
    return std::unexpected(platform::Error(StatusText(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                     "the log-stream server did not answer within " + seconds(timeout)))));
  }
  if (!status.ok()) return std::unexpected(platform::Error(StatusText(status)));
  return std::move(response_);
}

VornelClient::VornelClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(::Vornel::NewStub(std::move(conn))) {}

std::expected<std::unique_ptr<Vornel_SendLogClient>, platform::Error> VornelClient::SendLog(
    std::unique_ptr<grpc::ClientContext> context, std::chrono::system_clock::time_point openBy) {
  std::unique_ptr<Vornel_SendLogClient> stream(new Vornel_SendLogClient(std::move(context)));
  stream->writer_ =
      stub_->PrepareAsyncSendLog(stream->context_.get(), &stream->response_, &stream->cq_);
  stream->writer_->StartCall(stream.get());
  bool late = false;
  if (!stream->await(openBy, &late)) {
    grpc::Status status = stream->finish();
    if (late) {
      status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                            "no connection to the log-stream server in time");
    }
    if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "stream failed to open");
    return std::unexpected(platform::Error(StatusText(status)));
  }
  return stream;
}

VornelClient NewVornelClient(std::shared_ptr<grpc::Channel> conn) {
  return VornelClient(std::move(conn));
}

void SilenceLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(discardGrpcLog);
    google::protobuf::SetLogHandler(nullptr);
  });
}

}  // namespace rpc
