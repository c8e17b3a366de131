// RemoteLogTavrin end to end: TLS to the API host on port 443, verified against the system trust
// store, through the dev services' ALPN front to the log-stream dev server. Runs in a sandbox of
// its own (new mount and network namespaces) where the test CA is the only trusted root and the API
// host resolves to 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "testing/fake_tavrin.h"
#include "helper/logger/logger.h"
#include "pkg/vornel/vornel.h"
#include "platform/process.h"
#include "testing/child.h"
#include "testing/devservice.h"
#include "testing/netns.h"
#include "testing/scratch.h"
#include "testing/paths.h"

namespace vornel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kApiHost[] = "api.tavrin.test";
constexpr char kCert[] = "web01.c1234";
constexpr char kPython[] = "/usr/bin/python3";

class SilentTavrin : public testutil::FakeTavrinClient {
 public:
  platform::Status NotifyInstallScriptFailure(const tavrin::InstallScriptFailureInput&) override {
    logger::Info("notified");
    return std::nullopt;
  }
};

std::string devService(const std::string& name) {
  return testutil::SourceDir() + "/tests/devservices/" + name;
}

TEST(RunnerTlsTest, RemoteLogTavrinStreamsOverTlsToTheApiHostOnly) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "the sandbox needs root";
  const testutil::DevCerts& certs = testutil::DevCerts::For(kApiHost);
  struct Case {
    std::string serverCert;  // the log-stream server's certificate
    bool streamed;
  };
  const Case cases[] = {
      {"server", true},      // issued for the API host by the trusted test CA
      {"wronghost", false},  // trusted CA, another host name
      {"untrusted", false},  // the API host, but a CA the node does not trust
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverCert);
    testutil::ScratchDir scratch;
    const std::string streamRecord = scratch.Path("stream.json");
    const std::string frontRecord = scratch.Path("front.json");
    auto result = testutil::RunInChild(
        [&] {
          alarm(120);
          for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY"}) {
            unsetenv(name);
          }
          auto sandbox =
              testutil::TrustAndHosts(certs.Path("bundle.pem"), {kApiHost}, scratch.path());
          if (auto err = testutil::EnterNetSandbox(sandbox)) {
            std::cout << "sandbox: " << *err;
            platform::ExitProcess(90);
          }
          auto stream = testutil::ServiceProcess::Start(
              {kPython, devService("log_stream.py"), "--port", "0", "--record", streamRecord,
               "--cert", certs.Path(c.serverCert + ".pem"), "--key",
               certs.Path(c.serverCert + ".key")});
          if (!stream) {
            std::cout << "log stream: " << stream.error();
            platform::ExitProcess(91);
          }
          // Nothing serves HTTPS here: only the log stream may reach the front.
          auto front = testutil::ServiceProcess::Start(
              {kPython, devService("front.py"), "--port", "443", "--grpc",
               "127.0.0.1:" + std::to_string(stream->port()), "--https", "127.0.0.1:9", "--record",
               frontRecord});
          if (!front) {
            std::cout << "front: " << front.error();
            platform::ExitProcess(92);
          }
          setenv("TAVRIN_API_HOST", kApiHost, 1);
          NewVornel(std::make_shared<SilentTavrin>())
              ->RemoteLogTavrin({"echo lock file not found"}, kCert);
        },
        logger::Level::kDebug);

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "");
    nlohmann::json seen = testutil::ReadServiceRecord(streamRecord);
    nlohmann::json front = testutil::ReadServiceRecord(frontRecord);
    ASSERT_EQ(front["connections"].size(), 1u) << front.dump();
    EXPECT_EQ(front["connections"][0]["backend"], "grpc");
    EXPECT_EQ(front["connections"][0]["sni"], kApiHost);
    EXPECT_THAT(front["connections"][0]["alpn_offered"].get<std::vector<std::string>>(),
                ::testing::Contains("h2"));
    if (c.streamed) {
      EXPECT_THAT(result.Messages(), IsEmpty());
      ASSERT_EQ(seen["calls"].size(), 1u) << seen.dump();
      const nlohmann::json& call = seen["calls"][0];
      EXPECT_EQ(call["method"], "/Vornel/SendLog");
      EXPECT_EQ(call["cert"], nlohmann::json::array({kCert}));
      EXPECT_EQ(call["lines"].size(), 1u);
      EXPECT_EQ(call["lines"][0]["line"], "lock file not found");
      EXPECT_EQ(call["lines"][0]["pipe"], "stdout");
      EXPECT_EQ(call["status"], "OK");
    } else {
      // The handshake fails: no call reaches the server, the command still runs and succeeds.
      ASSERT_THAT(result.Messages(), ElementsAre("failed to initialize log stream"));
      EXPECT_THAT(result.records[0]["error"].get<std::string>(),
                  StartsWith("rpc error: code = Unavailable desc = "));
      EXPECT_THAT(seen["calls"], IsEmpty());
    }
  }
}

}  // namespace
}  // namespace vornel
