#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tavrin/client.h"

// The remote-logged command runner: runs one shell command line and streams every line of its
// standard output and standard error, while it runs, to the log-stream server.
namespace vornel {

// The settings of one call, fixed when the call starts. Each accessor returns a copy.
class VornelConfig {
 public:
  VornelConfig(std::string server, bool continueOnDisconnect, std::vector<std::string> command,
               std::string cert, bool noTLS);

  // The log-stream target: a host name and a port joined by a colon.
  std::string Server() const { return server_; }
  // True: the command runs without a stream when the client connection cannot be created.
  // False: that failure ends the process with status 1 before the command starts.
  bool ContinueOnDisconnect() const { return continueOnDisconnect_; }
  // The words of the command line.
  std::vector<std::string> Command() const { return command_; }
  // The node certname, sent as the call metadata "corlith-cert".
  std::string Cert() const { return cert_; }
  // True: plain HTTP/2 without TLS.
  bool NoTLS() const { return noTLS_; }

 private:
  std::string server_;
  bool continueOnDisconnect_;
  std::vector<std::string> command_;
  std::string cert_;
  bool noTLS_;
};

// The runner. It holds only the management-service client used for failure notifications, so one
// runner serves any number of calls, one after another.
class Vornel {
 public:
  explicit Vornel(std::shared_ptr<tavrin::TavrinClient> tavrinAPI);
  virtual ~Vornel() = default;

  // Runs "/bin/bash -c" with the words joined by one space (standard input /dev/null, the
  // process's environment and working directory, no other descriptor) and streams each output
  // line, with its pipe name and a time stamp, over TLS to the management service's API host, port
  // 443, with `certname` as the call metadata. The API host is resolved as the management client
  // resolves it (the hosts file first, then DNS), and the server is verified against the system
  // trust store (the first of the distributions' usual bundles that exists) for the API host's
  // name. The connection goes through an HTTP CONNECT proxy when the environment names one: the
  // first set of grpc_proxy, https_proxy and http_proxy, unless no_grpc_proxy or no_proxy exempts
  // the host (the gRPC library's rules); only the proxy's name is resolved here then. The stream
  // never holds the command for long: resolving and connecting, each line's write and the closing
  // are bounded to a few seconds each, and a write that runs out of time drops the stream for the
  // rest of the call. Once the command has exited, its output is read for at most a short grace
  // period, so a process it left running cannot hold the call. Trouble with the stream is written
  // at debug level and changes nothing; a certname that cannot be sent as metadata gives an error
  // record and the command runs unstreamed. Returns once the command has ended, its outcome is
  // accepted and the stream and its connection are closed. A command that cannot be started or that
  // fails (any non-zero exit or a signal, except exit 0 or 2 of a command containing "puppet
  // agent") notifies the management service, writes its record and ends the process with status 1.
  virtual void RemoteLogTavrin(const std::vector<std::string>& words, const std::string& certname);

 private:
  std::shared_ptr<tavrin::TavrinClient> tavrinAPI_;
};

// Told, from any thread, of each time a call's output did not reach the log-stream server whole:
// the client or the stream could not be created or opened, a line could not be sent, the stream was
// dropped or given up, or its close failed. `command` is the call's command line, `trouble` the
// record's message and its cause. None by default; set it before the first call.
using StreamTroubleObserver = void (*)(std::string_view command, std::string_view trouble);
void SetStreamTroubleObserver(StreamTroubleObserver observer);

// A runner that notifies through `tavrinAPI`.
std::shared_ptr<Vornel> NewVornel(std::shared_ptr<tavrin::TavrinClient> tavrinAPI);

}  // namespace vornel
