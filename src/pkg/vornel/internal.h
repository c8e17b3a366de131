#pragma once

// The runner's inner parts, for the runner itself, its tests and its benchmark.

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/tavrin/client.h"
#include "pkg/vornel/queue.h"
#include "pkg/vornel/vornel.h"
#include "platform/error.h"

namespace vornel {

inline constexpr char kShell[] = "/bin/bash";
inline constexpr int kLogStreamPort = 443;
inline constexpr char kCertMetadataKey[] = "corlith-cert";
inline constexpr char kStdout[] = "stdout";
inline constexpr char kStderr[] = "stderr";
// A reader's buffer starts at kFirstBufferSize and doubles up to kMaxLineSize; a line and its "\n"
// must fit in it.
inline constexpr std::size_t kFirstBufferSize = 4096;
inline constexpr std::size_t kMaxLineSize = 65536;
// The stream never holds the command for long: resolving the server's name and opening the
// stream, each write, and closing the stream each get this long (and a cancelled step at most
// rpc::Vornel_SendLogClient::kCancelGrace more); a write that runs out of time drops the stream.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};
inline constexpr std::chrono::milliseconds kCloseTimeout{5000};
// Keep-alive pings on the log stream's connection, and how long one (or any data sent) may go
// unacknowledged; servers by default refuse pings more often than every 5 minutes.
inline constexpr std::chrono::milliseconds kKeepaliveTime{330000};
inline constexpr std::chrono::milliseconds kKeepaliveTimeout{10000};
// After the command has exited, its output is read for this long at most: a process it left
// behind may hold the pipes open for ever.
inline constexpr std::chrono::milliseconds kOutputGrace{2000};
// The streaming task is given up when it takes no line for this long while a reader hands one
// over, or has not ended this long after the command's output ended: longer than any of its
// bounded steps (the last line's write, then the close, each with its cancel grace), so that only
// a task held up in its library beyond those bounds meets it. The command is never held longer.
inline constexpr std::chrono::milliseconds kStreamStall{15000};

// How the streaming task reaches the server.
struct Dialer {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  bool tls = false;
  // A target of the form HOST:PORT: the streaming task resolves HOST itself (see resolve::Resolve)
  // and connects to the addresses, with HOST as the authority and the TLS server name.
  std::string host;
  std::string port;
  // Any other target (a gRPC target URI), connected as it stands.
  std::shared_ptr<grpc::Channel> channel;
};

// The state of one call.
struct application {
  VornelConfig config;
  std::optional<Dialer> conn;  // none when creating the client failed
};

// Tells the stream-trouble observer, when one is set, that `msg` happened to the call of `app`.
void noteStreamTrouble(const application& app, std::string_view msg, const platform::Error& error);

// HOST and PORT of a target "HOST:PORT" or "[IPv6]:PORT" with a decimal port; nothing for any
// other text.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& target);

// The HTTP CONNECT proxy that the environment names for `host`, by the gRPC library's rules: the
// first of grpc_proxy, https_proxy and http_proxy that is set (set but empty: no proxy), an
// "http://[USER:PASSWORD@]HOST[:PORT]" address; no proxy when no_grpc_proxy (or, when that is
// unset, no_proxy) has a comma-separated entry that ends the host name, letter case aside.
struct Proxy {
  std::string userinfo;  // empty when none
  std::string host;
  std::string port;  // empty when none
};
std::optional<Proxy> proxyFor(const std::string& host);

// True when `value` can go into call metadata as it stands: printable ASCII only.
bool isValidMetadataValue(const std::string& value);

// The client connection that `dialer` describes. Resolving and creating it must end by
// `deadline`; creating it does no other I/O.
std::expected<std::shared_ptr<grpc::Channel>, platform::Error> dial(
    const Dialer& dialer, std::chrono::steady_clock::time_point deadline);

// The transport credentials of the client connection: plain when `noTLS`, else TLS verified
// against the system trust store (read now), with the target's host as the server name.
std::expected<std::shared_ptr<grpc::ChannelCredentials>, platform::Error> getTLSDialOption(
    bool noTLS);

// Prepares the client connection for `app.config.Server()` (no I/O) and stores it in `app.conn`,
// or none after the debug record "failed to connect to vornel server". When the config does not
// continue on disconnect, that failure ends the process with status 1. A certname that cannot be
// sent as call metadata gives the error record "invalid certname for the log stream" and no
// connection; the command still runs.
void connectToServer(application& app);

// The streaming task: opens the stream (when there is a connection) and sends each line taken from
// `queue`, time-stamped when taken, until the queue is closed; then closes the stream. Lines are
// discarded when there is no connection or the stream could not be opened. Failures are debug
// records only. Returns after the closing step.
void vornel(const application& app, LineQueue& queue);

// One pipe reader: reads `fd` in lines and hands each one to `queue` under the pipe name ("stdout"
// when `isStdout`). A line ends at "\n", and a "\r" right before it is dropped; an unended last
// line is delivered too. A line that does not fit in kMaxLineSize bytes with its "\n" stops the
// forwarding: the rest of the pipe is read and discarded, so the writer never blocks. Returns at
// the end of the pipe or at a read error; writes no record. Does not close `fd`. Lines are handed
// over as valid UTF-8, each invalid byte replaced by U+FFFD. The complete lines of one read are
// handed over in one meeting (LineQueue::PutAll), and the pipe is read again only once the
// streaming task has taken the last of them.
// When `stopFd` (-1: none) becomes readable, the reader takes what the pipe holds at that moment
// (up to kMaxLineSize bytes more), delivers it as if the pipe had ended there, and returns.
void readPipe(int fd, LineQueue& queue, bool isStdout, int stopFd = -1);

// True when the words joined by one space contain "puppet agent" and `exitCode` counts as an agent
// success (0 or 2).
bool shouldIgnorePuppetAgentError(const std::vector<std::string>& words, int exitCode);

// One call of the runner with the given settings; RemoteLogTavrin is this with the API host's
// log-stream target, continuing on disconnect, and TLS. `shell` is the program run with "-c" and
// the joined words. Failures notify through `tavrinAPI` with `config.Cert()` as the certname.
void runCommand(const VornelConfig& config, tavrin::TavrinClient& tavrinAPI,
                const std::string& shell = kShell);

}  // namespace vornel
