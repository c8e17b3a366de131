#include <fcntl.h>

#include "platform/syserror.h"
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "helper/logger/logger.h"
#include "pkg/vornel/internal.h"
#include "platform/process.h"
#include "rpc/client.h"

namespace vornel {
namespace {


void discardLines(LineQueue& queue) {
  while (queue.Take()) {
  }
}

std::uint64_t nowSeconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::expected<std::shared_ptr<grpc::ChannelCredentials>, platform::Error> getTLSDialOption(
    bool noTLS) {
  if (noTLS) return grpc::InsecureChannelCredentials();
  // Left empty, the roots would silently fall back to the library's own bundle.
  auto roots = platform::ReadFile(kSystemRoots);
  if (!roots) return std::unexpected(roots.error());
  if (roots->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected(platform::Error(std::string("no certificates in ") + kSystemRoots));
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(*roots);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(options);
  if (creds == nullptr) return std::unexpected(platform::Error("failed to build TLS credentials"));
  return creds;
}

namespace {

// The client connection for `target`; creating it does no I/O.
std::expected<std::shared_ptr<grpc::Channel>, platform::Error> newChannel(const std::string& target,
                                                                          bool noTLS) {
  auto creds = getTLSDialOption(noTLS);
  if (!creds) return std::unexpected(creds.error());
  grpc::ChannelArguments args;
  // The connection belongs to this client alone and closes with it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, *creds, args);
  // A new channel is idle until its first call; one that is not was refused by the library (for
  // a target it cannot use) and would fail every call.
  if (channel == nullptr || channel->GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_IDLE) {
    return std::unexpected(platform::Error("invalid target \"" + target + "\""));
  }
  return channel;
}

}  // namespace

void connectToServer(application& app) {
  rpc::SilenceLibraryLogs();
  const std::string target = app.config.Server();
  std::expected<std::shared_ptr<grpc::Channel>, platform::Error> conn =
      newChannel(target, app.config.NoTLS());
  if (conn) {
    app.conn = std::move(*conn);
    return;
  }
  logger::Debug("failed to connect to vornel server", {{"error", conn.error()}});
  if (!app.config.ContinueOnDisconnect()) {
    logger::Debug("ContinueOnDisconnect is set to false so quitting without executing command");
    platform::ExitProcess(1);
  }
}

void vornel(const application& app, LineQueue& queue) {
  if (app.conn == nullptr) {
    discardLines(queue);
    return;
  }
  rpc::VornelClient client = rpc::NewVornelClient(app.conn);
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata(kCertMetadataKey, app.config.Cert());
  context->set_wait_for_ready(false);
  auto stream = client.SendLog(std::move(context));
  if (!stream) {
    logger::Debug("failed to initialize log stream", {{"error", stream.error()}});
    discardLines(queue);
    return;
  }
  LogLine message;
  while (std::optional<logLine> line = queue.Take()) {
    message.set_timestamp(nowSeconds());
    message.set_line(std::move(line->line));
    message.set_pipe(std::move(line->pipe));
    // When another line follows at once, the transport may write this one together with it; the
    // last line of a burst goes out at once.
    const bool more = line->nextReady || queue.Waiting();
    if (platform::Status err = (*stream)->Send(message, more)) {
      logger::Debug("failed to send", {{"log_line", message.ShortDebugString()}, {"error", *err}});
    }
  }
  auto reply = (*stream)->CloseAndRecv();
  if (!reply) logger::Debug("failed to close log stream", {{"error", reply.error()}});
}

}  // namespace vornel
