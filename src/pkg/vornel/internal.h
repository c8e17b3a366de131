#pragma once

// The runner's inner parts, for the runner itself, its tests and its benchmark.

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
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
// The system trust store that the log-stream server's certificate is verified against.
inline constexpr char kSystemRoots[] = "/etc/ssl/certs/ca-certificates.crt";
// A reader's buffer starts at kFirstBufferSize and doubles up to kMaxLineSize; a line and its "\n"
// must fit in it.
inline constexpr std::size_t kFirstBufferSize = 4096;
inline constexpr std::size_t kMaxLineSize = 65536;

// The state of one call.
struct application {
  VornelConfig config;
  std::shared_ptr<grpc::Channel> conn;  // none when creating the client failed
};

// The transport credentials of the client connection: plain when `noTLS`, else TLS verified
// against the system trust store (read now), with the target's host as the server name.
std::expected<std::shared_ptr<grpc::ChannelCredentials>, platform::Error> getTLSDialOption(
    bool noTLS);

// Creates the client connection for `app.config.Server()` (no I/O) and stores it in `app.conn`, or
// none after the debug record "failed to connect to vornel server". When the config does not
// continue on disconnect, that failure ends the process with status 1.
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
// over as valid UTF-8, each invalid byte replaced by U+FFFD.
void readPipe(int fd, LineQueue& queue, bool isStdout);

// True when the words joined by one space contain "puppet agent" and `exitCode` counts as an agent
// success (0 or 2).
bool shouldIgnorePuppetAgentError(const std::vector<std::string>& words, int exitCode);

// One call of the runner with the given settings; RemoteLogTavrin is this with the API host's
// log-stream target, continuing on disconnect, and TLS. `shell` is the program run with "-c" and
// the joined words. Failures notify through `tavrinAPI` with `config.Cert()` as the certname.
void runCommand(const VornelConfig& config, tavrin::TavrinClient& tavrinAPI,
                const std::string& shell = kShell);

}  // namespace vornel
