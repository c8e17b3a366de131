#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/error.h"
#include "rpc/logs.grpc.pb.h"

// The client side of the log stream: the call "/Vornel/SendLog", a client stream of LogLine
// messages answered by one ReceiveResponse. LogLine, ReceiveResponse and the generated service
// class ::Vornel come from logs.proto, which declares no package.
namespace rpc {

// The text of a call's final status: "rpc error: code = <Code> desc = <message>", the code in
// upper camel case ("Unavailable", "Internal", ...).
std::string StatusText(const grpc::Status& status);

// A time limit as the records give it: "5s", or "1500ms" when not whole seconds.
std::string DurationText(std::chrono::milliseconds timeout);

// One open SendLog call. Use it from one thread at a time; it owns the call's context.
class Vornel_SendLogClient {
 public:
  // Cancels the call when CloseAndRecv has not finished it. Waits at most a few kCancelGrace.
  ~Vornel_SendLogClient();
  Vornel_SendLogClient(const Vornel_SendLogClient&) = delete;
  Vornel_SendLogClient& operator=(const Vornel_SendLogClient&) = delete;

  // Encodes one line and writes it on the stream; returns once the transport has taken it, so a
  // slow peer slows the caller, for at most `timeout`. `more` says that another Send follows at
  // once: the transport may then hold this line back to write it together with the next ones
  // (never more than 64 KiB in all); a Send without `more`, and CloseAndRecv, put everything held
  // on the wire. Once the call has broken, this and every later send fail with "EOF"; the cause is
  // returned by CloseAndRecv. A send that the transport has not taken within `timeout` cancels the
  // call and fails with a DeadlineExceeded text; the call is over then (see Dropped).
  platform::Status Send(const LogLine& line, bool more = false,
                        std::chrono::milliseconds timeout = kNoTimeout);

  // Half-closes the sending side, then receives the reply and the call's final status. A status
  // other than OK (from the server or a broken connection) is returned as the error, also when
  // the half-close itself failed. Both steps together take at most `timeout`; then the call is
  // cancelled and the error is a DeadlineExceeded text. Call once.
  std::expected<ReceiveResponse, platform::Error> CloseAndRecv(
      std::chrono::milliseconds timeout = kNoTimeout);

  // True once a send ran out of time and the call was cancelled: nothing more goes out on it.
  bool Dropped() const { return dropped_; }

  static constexpr std::chrono::milliseconds kNoTimeout = std::chrono::hours(24 * 365);

  // How long a cancelled operation may take to complete. A cancel normally completes it at once;
  // one that the transport holds in a socket write that the peer never takes (a peer that stopped
  // reading, vanished or froze) may never complete. Then the call is given up: it and everything
  // the library may still write into are left allocated, and no later step waits for it.
  static constexpr std::chrono::milliseconds kCancelGrace{1000};

  // True once a cancelled operation did not complete within kCancelGrace (see above).
  bool Abandoned() const { return abandoned_; }

 private:
  friend class VornelClient;
  explicit Vornel_SendLogClient(std::unique_ptr<grpc::ClientContext> context);
  // Waits for the one outstanding operation until `deadline`; false when it failed. When the
  // deadline passes first, the call is cancelled, the operation collected (for at most
  // kCancelGrace, else the call is abandoned), and `*late` set.
  bool await(
      std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max(),
      bool* late = nullptr);
  // Ends the call and gives its final status; on a call that is already cancelled, at most
  // 2 * kCancelGrace.
  grpc::Status finish();

  // What the library may write into until the call's last operation has completed: kept for good
  // when the call is abandoned.
  struct CallState {
    std::unique_ptr<grpc::ClientContext> context;
    grpc::CompletionQueue cq;
    ReceiveResponse response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncWriter<LogLine>> writer;
  };
  std::unique_ptr<CallState> call_;
  bool broken_ = false;
  bool finished_ = false;
  bool dropped_ = false;
  bool abandoned_ = false;
};

// The stub of the service Vornel on one client connection.
class VornelClient {
 public:
  explicit VornelClient(std::shared_ptr<grpc::Channel> conn);

  // Opens the call "/Vornel/SendLog" with the context's metadata, deadline and wait-for-ready
  // setting. Returns once the call has a transport to run on or has failed: a fail-fast call
  // (wait-for-ready off) fails with UNAVAILABLE when the first connection attempt fails. A call
  // that has no transport by `openBy` is cancelled and fails with a DeadlineExceeded text.
  std::expected<std::unique_ptr<Vornel_SendLogClient>, platform::Error> SendLog(
      std::unique_ptr<grpc::ClientContext> context,
      std::chrono::system_clock::time_point openBy = std::chrono::system_clock::time_point::max());

 private:
  std::unique_ptr<::Vornel::Stub> stub_;
};

// Wraps the connection; neither connects nor checks anything.
VornelClient NewVornelClient(std::shared_ptr<grpc::Channel> conn);

// Makes the gRPC and protobuf libraries discard every message they would log, so that standard
// error carries only the program's own records. Call before the first use of either library, from
// the main flow; later calls do nothing.
void SilenceLibraryLogs();

}  // namespace rpc
