#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "helper/logger/logger.h"
#include "pkg/vornel/internal.h"
#include "platform/process.h"
#include "platform/resolve/resolve.h"
#include "platform/syserror.h"
#include "platform/tls/trust.h"
#include "rpc/client.h"
#include "rpc/text.h"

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

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const char* getenvOrNull(const char* name) { return std::getenv(name); }

// The text of an address inside a target or URL: IPv6 in brackets.
std::string hostText(const resolve::Address& a) { return a.ipv6 ? "[" + a.text + "]" : a.text; }

}  // namespace

std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& target) {
  std::string host, port;
  if (!target.empty() && target.front() == '[') {
    std::size_t close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      return std::nullopt;
    }
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
    if (!resolve::ParseLiteral(host) || !resolve::ParseLiteral(host)->ipv6) return std::nullopt;
  } else {
    std::size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    if (host.find(':') != std::string::npos || host.find('/') != std::string::npos) {
      return std::nullopt;
    }
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::make_pair(host, port);
}

std::optional<Proxy> proxyFor(const std::string& host) {
  const char* value = nullptr;
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy"}) {
    value = getenvOrNull(name);
    if (value != nullptr) break;
  }
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view url = value;
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  Proxy proxy;
  std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    proxy.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (auto hp = splitHostPort(std::string(authority))) {
    proxy.host = hp->first;
    proxy.port = hp->second;
  } else if (!authority.empty() && authority.front() == '[' && authority.back() == ']') {
    proxy.host = std::string(authority.substr(1, authority.size() - 2));
  } else {
    proxy.host = std::string(authority);
  }
  if (proxy.host.empty()) return std::nullopt;

  const char* noProxy = getenvOrNull("no_grpc_proxy");
  if (noProxy == nullptr) noProxy = getenvOrNull("no_proxy");
  if (noProxy != nullptr) {
    std::string_view list = noProxy;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view entry = trimmed(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty() && endsWithNoCase(host, entry)) return std::nullopt;
    }
  }
  return proxy;
}

bool isValidMetadataValue(const std::string& value) {
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::expected<std::shared_ptr<grpc::ChannelCredentials>, platform::Error> getTLSDialOption(
    bool noTLS) {
  if (noTLS) return grpc::InsecureChannelCredentials();
  // Left empty, the roots would silently fall back to the library's own bundle.
  const std::string bundle = tls::SystemTrustBundle();
  auto roots = platform::ReadFile(bundle);
  if (!roots) return std::unexpected(roots.error());
  if (roots->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected(platform::Error("no certificates in " + bundle));
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(*roots);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(options);
  if (creds == nullptr) return std::unexpected(platform::Error("failed to build TLS credentials"));
  return creds;
}

namespace {

// The client connection for `target`; creating it does no I/O.
std::expected<std::shared_ptr<grpc::Channel>, platform::Error> newChannel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds,
    grpc::ChannelArguments args) {
  // The connection belongs to this client alone and closes with it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Transport keep-alive: its pings come seldom enough for a server's default ping policy, and it
  // gives the socket a TCP user time-out, so that data the peer no longer acknowledges (a host that
  // vanished, packets dropped) ends the connection. The stream's own bounds do not rely on it.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(kKeepaliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepaliveTimeout.count()));
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, creds, args);
  // A new channel is idle until its first call; one that is not was refused by the library (for
  // a target it cannot use) and would fail every call.
  if (channel == nullptr || channel->GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_IDLE) {
    return std::unexpected(platform::Error("invalid target \"" + target + "\""));
  }
  return channel;
}

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, platform::Error> dial(
    const Dialer& dialer, std::chrono::steady_clock::time_point deadline) {
  if (dialer.channel != nullptr) return dialer.channel;
  grpc::ChannelArguments args;
  const std::string authority = dialer.host.find(':') != std::string::npos
                                    ? "[" + dialer.host + "]:" + dialer.port
                                    : dialer.host + ":" + dialer.port;
  if (std::optional<Proxy> proxy = proxyFor(dialer.host)) {
    // Through the proxy, which resolves the server's name itself; only the proxy's name is
    // resolved here, and the library tunnels to HOST:PORT by its usual rules.
    auto addresses = resolve::Resolve(proxy->host, deadline);
    if (!addresses) return std::unexpected(addresses.error());
    std::string url = "http://";
    if (!proxy->userinfo.empty()) url += proxy->userinfo + "@";
    url += hostText(addresses->front());
    if (!proxy->port.empty()) url += ":" + proxy->port;
    args.SetString(GRPC_ARG_HTTP_PROXY, url);
    return newChannel("dns:///" + authority, dialer.creds, args);
  }
  auto addresses = resolve::Resolve(dialer.host, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  // A target names addresses of one family: that of the first answer.
  const bool ipv6 = addresses->front().ipv6;
  std::string target = ipv6 ? "ipv6:" : "ipv4:";
  bool first = true;
  for (const resolve::Address& a : *addresses) {
    if (a.ipv6 != ipv6) continue;
    if (!first) target += ",";
    target += hostText(a) + ":" + dialer.port;
    first = false;
  }
  // The server is still addressed, and its certificate verified, by its name.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
  if (dialer.tls) args.SetSslTargetNameOverride(dialer.host);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return newChannel(target, dialer.creds, args);
}

void connectToServer(application& app) {
  rpc::SilenceLibraryLogs();
  const std::string cert = app.config.Cert();
  if (!isValidMetadataValue(cert)) {
    const platform::Error err(
        "a certname may hold only printable ASCII characters; the command runs without streaming "
        "its output");
    logger::Error("invalid certname for the log stream", {{"certname", cert}, {"error", err}});
    noteStreamTrouble(app, "invalid certname for the log stream", err);
    return;
  }
  const std::string target = app.config.Server();
  auto fail = [&](const platform::Error& err) {
    logger::Debug("failed to connect to vornel server", {{"error", err}});
    noteStreamTrouble(app, "failed to connect to vornel server", err);
    if (!app.config.ContinueOnDisconnect()) {
      logger::Debug("ContinueOnDisconnect is set to false so quitting without executing command");
      platform::ExitProcess(1);
    }
  };
  auto creds = getTLSDialOption(app.config.NoTLS());
  if (!creds) return fail(creds.error());
  Dialer dialer;
  dialer.creds = *creds;
  dialer.tls = !app.config.NoTLS();
  if (auto hostPort = splitHostPort(target)) {
    dialer.host = hostPort->first;
    dialer.port = hostPort->second;
  } else {
    auto channel = newChannel(target, *creds, grpc::ChannelArguments());
    if (!channel) return fail(channel.error());
    dialer.channel = *channel;
  }
  app.conn = std::move(dialer);
}

void vornel(const application& app, LineQueue& queue) {
  if (!app.conn) {
    discardLines(queue);
    return;
  }
  const auto openBy = std::chrono::steady_clock::now() + kConnectTimeout;
  const auto openBySystem = std::chrono::system_clock::now() + kConnectTimeout;
  std::unique_ptr<rpc::Vornel_SendLogClient> stream;
  {
    // The open call keeps its connection; a connection without one goes away here, so that it
    // does not keep trying to connect while the lines are discarded.
    auto channel = dial(*app.conn, openBy);
    if (!channel) {
      logger::Debug("failed to initialize log stream", {{"error", channel.error()}});
      noteStreamTrouble(app, "failed to initialize log stream", channel.error());
    } else {
      rpc::VornelClient client = rpc::NewVornelClient(*channel);
      auto context = std::make_unique<grpc::ClientContext>();
      context->AddMetadata(kCertMetadataKey, app.config.Cert());
      context->set_wait_for_ready(false);
      auto opened = client.SendLog(std::move(context), openBySystem);
      if (opened) {
        stream = std::move(*opened);
      } else {
        logger::Debug("failed to initialize log stream", {{"error", opened.error()}});
        noteStreamTrouble(app, "failed to initialize log stream", opened.error());
      }
    }
  }
  if (stream == nullptr) {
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
    const bool more = queue.Waiting();
    if (platform::Status err = stream->Send(message, more, kWriteTimeout)) {
      logger::Debug("failed to send", {{"log_line", rpc::TextForm(message)}, {"error", *err}});
      noteStreamTrouble(app, "failed to send", *err);
      if (stream->Dropped()) {
        // The server does not keep up: the rest of the output is not streamed.
        discardLines(queue);
        return;
      }
    }
  }
  auto reply = stream->CloseAndRecv(kCloseTimeout);
  if (!reply) {
    logger::Debug("failed to close log stream", {{"error", reply.error()}});
    noteStreamTrouble(app, "failed to close log stream", reply.error());
  }
}

}  // namespace vornel
