/*
 * Tests the management-service client from both ends: what its methods return and log, and what
 * the service saw on the wire. Most tests use the fixture's run(), which starts a child process,
 * moves it into a sandbox, starts a dev service there and calls the test's body. The body's JSON
 * comes back through the child's standard output, the client's log records through the child
 * result, and the service's view through a record file in the scratch directory. Tests set up
 * routes, call run() and then compare these three. The two tests at the end use a child process
 * alone.
 */
#include "pkg/tavrin/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config.h"
#include "helper/logger/logger.h"
#include "pkg/tavrin/client_impl.h"
#include "platform/process.h"
#include "platform/tz/load.h"
#include "testing/child.h"
#include "testing/devservice.h"
#include "testing/netns.h"
#include "testing/scratch.h"

namespace tavrin {
namespace {

using nlohmann::json;
using testutil::DevCerts;

constexpr char kApiHost[] = "mgmt.tavrin.test";

// "bodyError" is added only when there is one, so comparing with an object of just status and body
// also proves that the body was read to its end.
json describe(const std::expected<Response, platform::Error>& r) {
  if (!r) return {{"error", r.error().Text()}};
  json j = {{"status", r->StatusCode}, {"body", r->body}};
  if (r->bodyError) j["bodyError"] = r->bodyError->Text();
  return j;
}

// Success becomes an empty object, so a comparison with json::object() means that no error was
// returned.
json describe(const platform::Status& s) { return s ? json{{"error", s->Text()}} : json::object(); }

// The value of the first header of that name, or nothing.
std::optional<std::string> header(const json& request, const std::string& name) {
  // The service records each header as a pair of name and value. Names are compared without regard
  // to case, as HTTP requires.
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  }
  return std::nullopt;
}

// Tests call this both before and after a run and accept either date, so a run that crosses
// midnight in that zone still passes.
std::string todayIn(const std::string& zone) {
  auto z = tz::LoadLocation(zone);
  return z ? tz::DateIn(*z, std::chrono::system_clock::now()) : "no zone";
}

// Runs the client in a sandbox of its own: new mount and network namespaces where the test CA is
// the system's only trusted root, the API host resolves to 127.0.0.1, and the management dev
// service listens on 127.0.0.1:443.
class ClientSandboxTest : public ::testing::Test {
 protected:
  // The three views of one run. `results` is a discarded JSON value when the child's last line did
  // not parse.
  struct Outcome {
    testutil::ChildResult child;
    json results;  // what the body returned
    json seen;     // the service's record
  };

  // Without root the skip returns before `certs` is set, so it stays null; the test body does not
  // run in that case.
  void SetUp() override {
    if (!testutil::IsRoot()) GTEST_SKIP() << "the sandbox needs root";
    certs = &DevCerts::For(kApiHost);
  }

  std::string cert(const std::string& name) const { return certs->Path(name); }

  // The report path names a file that does not exist, so a test that sends a report through this
  // client gets the one for a missing file.
  Client nodeClient() const {
    return Client(false, cert("node.pem"), cert("node.key"), noReport());
  }
  std::string noReport() const { return scratch.Path("no-such-report.yaml"); }

  // Runs `body` in the sandbox with the service started from `config` (its paths and host are
  // filled in here). `body` returns what the test inspects; records come back in `child`.
  Outcome run(testutil::ManagementServiceConfig config, const std::function<json()>& body) {
    config.certsHost = kApiHost;
    config.routesPath = scratch.Path("routes.json");
    config.recordPath = scratch.Path("record.json");
    // Some tests call run() in a loop with the same scratch directory; without this, the record of
    // an earlier round could be taken for this one's.
    unlink(config.recordPath.c_str());
    Outcome o;
    // The environment changes and the new namespaces stay in the child, so a test cannot affect
    // the next one or the host.
    o.child = testutil::RunInChild([&] {
      auto sandbox = testutil::TrustAndHosts(cert("bundle.pem"), {kApiHost}, scratch.path());
      struct stat st;
      // Node files of the host, if any, are hidden: the certname comes from the test.
      if (stat("/etc/puppetlabs", &st) == 0) sandbox.tmpfs.push_back("/etc/puppetlabs");
      // The sandbox is entered before the service starts, since the service has to listen on port
      // 443 of the new network namespace. The exit codes 90 and 91 tell which of the two steps
      // failed, and the printed reason appears in the status check below.
      if (auto err = testutil::EnterNetSandbox(sandbox)) {
        std::cout << "sandbox: " << *err;
        platform::ExitProcess(90);
      }
      setenv("TAVRIN_API_HOST", kApiHost, 1);
      // The node's name is taken from this certificate; its web01.c1234 is what turns up in the
      // addresses the tests expect.
      setenv("PUPPETCERT", cert("node.pem").c_str(), 1);
      auto service = testutil::StartManagementService(config);
      if (!service) {
        std::cout << "service: " << service.error();
        platform::ExitProcess(91);
      }
      // No line break follows, which keeps the results on the last line of the output. A body that
      // prints something else must end it with a line break.
      std::cout << body().dump();
    });
    EXPECT_EQ(o.child.status, 0) << o.child.out;
    // The results are the last line; a test may print other lines before them.
    size_t lastLine = o.child.out.rfind('\n');
    // The last argument turns parse exceptions off, so a child that died early gives a failed
    // check with its output and not an exception.
    o.results =
        json::parse(lastLine == std::string::npos ? o.child.out : o.child.out.substr(lastLine + 1),
                    nullptr, false);
    EXPECT_FALSE(o.results.is_discarded()) << o.child.out;
    o.seen = testutil::ReadServiceRecord(scratch.Path("record.json"));
    return o;
  }

  const DevCerts* certs = nullptr;
  testutil::ScratchDir scratch;
};

// What the service sees of each kind of mutual-TLS request: HTTP/1.1 over TLS 1.2+ with no ALPN
// offered, the node's certificate, SNI, Content-Type on every request, the length rules, gzip
// asked for, no User-Agent, and a connection of its own for every call.
TEST_F(ClientSandboxTest, RequestsAsTheServiceSeesThem) {
  json routes = {{"routes",
                  {{{"method", "GET"}, {"path", "/api/window/now"}, {"body", R"({"data":{}})"}},
                   {{"method", "PUT"}, {"path", "/api/servers/ping"}, {"status", 500}},
                   {{"method", "PUT"}, {"path_prefix", "/api/window/close/"}, {"status", 204}}}}};
  std::string before = todayIn("UTC");
  auto o = run({.routes = routes}, [&] {
    Client client = nodeClient();
    // A list of pairs that each begin with a string becomes a JSON object, so the results can be
    // looked up by name.
    return json{{"fetch", describe(client.FetchServiceWindowStatus())},
                {"ping", describe(client.ServerPing())},
                {"close", describe(client.CloseServiceWindow("patch", ""))}};
  });
  std::string after = todayIn("UTC");

  EXPECT_EQ(o.results["fetch"], (json{{"status", 200}, {"body", R"({"data":{}})"}}));
  EXPECT_EQ(o.results["ping"], json::object());  // a 500 is no failure of a ping
  EXPECT_EQ(o.results["close"], (json{{"status", 204}, {"body", ""}}));
  EXPECT_TRUE(o.child.records.empty()) << o.child.records.size();

  // Three calls make three connections: the client does not keep one open for the next call.
  ASSERT_EQ(o.seen["connections"].size(), 3u);
  for (const auto& c : o.seen["connections"]) {
    EXPECT_TRUE(c["alpn_offered"].is_null()) << c;
    EXPECT_EQ(c["sni"], kApiHost);
    EXPECT_TRUE(c["tls_version"] == "TLSv1.3" || c["tls_version"] == "TLSv1.2") << c;
    EXPECT_EQ(c["client_cn"], "web01.c1234");
  }
  const json& reqs = o.seen["requests"];
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["version"], "HTTP/1.1");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Accept-Encoding"), "gzip");
    EXPECT_EQ(header(r, "Host"), kApiHost);
    EXPECT_EQ(header(r, "User-Agent"), std::nullopt);
    EXPECT_EQ(header(r, "Expect"), std::nullopt);
    EXPECT_EQ(header(r, "Transfer-Encoding"), std::nullopt);
  }
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["raw_path"], "/api/window/now");
  // The three length rules: a GET without a body sends no Content-Length, a PUT without a body
  // sends 0, and the close request sends the size of its fixed body, 39 bytes.
  EXPECT_EQ(header(reqs[0], "Content-Length"), std::nullopt);
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["raw_path"], "/api/servers/ping");
  EXPECT_EQ(header(reqs[1], "Content-Length"), "0");
  EXPECT_EQ(reqs[2]["method"], "PUT");
  std::string closePath = reqs[2]["raw_path"];
  const std::string prefix = "/api/window/close/customer/c1234/certname/web01.c1234/date/";
  EXPECT_TRUE(closePath == prefix + before + "/type/patch" ||
              closePath == prefix + after + "/type/patch")
      << closePath;
  EXPECT_EQ(header(reqs[2], "Content-Length"), "39");
  EXPECT_EQ(reqs[2]["body"], R"({"comments": "server has been updated"})");
}

TEST_F(ClientSandboxTest, ProxyEnvironmentIgnored) {
  json routes = {{"routes", {{{"path", "/api/window/now"}, {"body", "direct"}}}}};
  auto o = run({.routes = routes}, [&] {
    // Each variable points at a port where no proxy runs, so a client that honoured one of them
    // would fail to connect. The exemption lists are removed as well, or they could hide a proxy
    // setting that is being obeyed.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      setenv(name, "http://127.0.0.1:9", 1);
    }
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    return describe(nodeClient().FetchServiceWindowStatus());
  });
  EXPECT_EQ(o.results, (json{{"status", 200}, {"body", "direct"}}));
  EXPECT_EQ(o.seen["requests"].size(), 1u);
}

// The route compresses the body, and the client must return the plain text. Callers can therefore
// parse the body without looking at its encoding.
TEST_F(ClientSandboxTest, GzipReplyDecoded) {
  std::string text = R"({"data":{"is_window_open":true,"window_type":"patch","timezone":"UTC"}})";
  json routes = {{"routes", {{{"path", "/api/window/now"}, {"body", text}, {"gzip", true}}}}};
  auto o =
      run({.routes = routes}, [&] { return describe(nodeClient().FetchServiceWindowStatus()); });
  EXPECT_EQ(o.results, (json{{"status", 200}, {"body", text}}));
}

// The limit is tested from both sides. Ten redirects succeed and leave 11 requests; with eleven,
// the client also sends 11 requests and then gives up on the last redirect with an error. The
// close and report calls take a single redirect each, to show what happens to the method and body.
TEST_F(ClientSandboxTest, RedirectsFollowedUpToTen) {
  json routes = {
      {"routes",
       {{{"path", "/api/window/now"}, {"redirects", 10}, {"body", "after ten"}},
        {{"path", "/api/servers/ping"}, {"redirects", 11}, {"status", 204}},
        // 307 keeps the method and the body; 302 turns a PUT into a GET without a body.
        {{"method", "PUT"},
         {"path_prefix", "/api/window/close/"},
         {"redirects", 1},
         {"redirect_status", 307},
         {"status", 204}},
        {{"path", "/api/servers/puppet_last_run_report"}, {"redirects", 1}, {"status", 204}}}}};
  auto o = run({.routes = routes}, [&] {
    Client client = nodeClient();
    return json{{"fetch", describe(client.FetchServiceWindowStatus())},
                {"ping", describe(client.ServerPing())},
                {"close", describe(client.CloseServiceWindow("patch", "UTC"))},
                {"report", describe(client.UpdatePuppetLastRunReport())}};
  });
  EXPECT_EQ(o.results["fetch"], (json{{"status", 200}, {"body", "after ten"}}));
  ASSERT_TRUE(o.results["ping"].contains("error"));
  EXPECT_TRUE(o.results["ping"]["error"].get<std::string>().ends_with("stopped after 10 redirects"))
      << o.results["ping"];
  EXPECT_EQ(o.results["close"], (json{{"status", 204}, {"body", ""}}));
  EXPECT_EQ(o.results["report"], json::object());
  // Only the ping fails, and it leaves two records: one from the shared transport method and one
  // from ServerPing itself.
  EXPECT_EQ(
      o.child.Messages(),
      (std::vector<std::string>{"failed to make API request to tavrin",
                                "error occurred while trying to inform tavrin about puppet run"}));

  // The service keeps one list for the four calls, so requests are sorted by path prefix; a
  // redirect target extends the original path, as in /api/window/now/hop/10. For the ping it is
  // the methods that are collected.
  std::vector<std::string> fetchPaths, pingPaths, closeMethods, reportMethods;
  for (const auto& r : o.seen["requests"]) {
    std::string path = r["raw_path"];
    if (path.starts_with("/api/window/now")) fetchPaths.push_back(path);
    if (path.starts_with("/api/servers/ping")) pingPaths.push_back(r["method"].get<std::string>());
    if (path.starts_with("/api/window/close/")) {
      closeMethods.push_back(r["method"].get<std::string>() + " " + r["body"].get<std::string>());
    }
    if (path.starts_with("/api/servers/puppet_last_run_report")) {
      // A dash stands for a missing Content-Length, so "GET -" below says that the redirected
      // report lost its body together with its length.
      reportMethods.push_back(r["method"].get<std::string>() + " " +
                              header(r, "Content-Length").value_or("-"));
    }
  }
  EXPECT_EQ(fetchPaths.size(), 11u);
  EXPECT_EQ(fetchPaths.back(), "/api/window/now/hop/10");
  ASSERT_EQ(pingPaths.size(), 11u);  // the first request and ten redirects; the 11th is refused
  EXPECT_EQ(pingPaths[0], "PUT");
  EXPECT_EQ(pingPaths[1], "GET");
  const std::string body = R"(PUT {"comments": "server has been updated"})";
  // With 307 the second request equals the first one, method and body included.
  EXPECT_EQ(closeMethods, (std::vector<std::string>{body, body}));
  EXPECT_EQ(reportMethods.size(), 2u);
  EXPECT_EQ(reportMethods[1], "GET -");
}

// Redirects are followed only to https on the API host and port: the node's certificate is not
// shown to another host or port, and a reply over plain HTTP never counts.
TEST_F(ClientSandboxTest, RedirectsOnlyToTheAPIHostOverHTTPS) {
  // The first four rows differ from the API's origin in host, scheme or port and must be refused.
  // The last row is the same origin written differently, with capitals in the host and the default
  // port spelled out, so the comparison has to ignore both.
  struct Case {
    std::string name, location;
    bool followed;
  } cases[] = {
      {"another host", "https://127.0.0.1/api/elsewhere", false},
      {"plain http", "http://" + std::string(kApiHost) + ":8080/api/elsewhere", false},
      {"plain http, port 443", "http://" + std::string(kApiHost) + ":443/api/elsewhere", false},
      {"another port", "https://" + std::string(kApiHost) + ":8443/api/elsewhere", false},
      {"same origin spelled out", "https://MGMT.tavrin.test:443/api/elsewhere", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json routes = {
        {"routes",
         {{{"path", "/api/window/now"}, {"location", c.location}, {"redirect_status", 307}},
          {{"path", "/api/elsewhere"}, {"body", "elsewhere"}}}}};
    // Real services listen on the other two ports, so a client that did follow the redirect would
    // get an answer there and be noticed. Without them, a failed connection could be mistaken for
    // a refusal.
    auto o = run({.routes = routes}, [&] {
      // The other ports serve the same routes: plain HTTP on 8080, TLS on 8443.
      testutil::ManagementServiceConfig other{.certsHost = kApiHost,
                                              .routes = routes,
                                              .routesPath = scratch.Path("other-routes.json"),
                                              .recordPath = scratch.Path("plain.json"),
                                              .port = 8080,
                                              .plain = true};
      auto plain = testutil::StartManagementService(other);
      // The same config is changed and used again for the second service. Each needs a record file
      // of its own, while the routes file is shared.
      other.recordPath = scratch.Path("tls8443.json");
      other.port = 8443;
      other.plain = false;
      auto tls8443 = testutil::StartManagementService(other);
      if (!plain || !tls8443) return json{{"setup", "other services did not start"}};
      return describe(nodeClient().FetchServiceWindowStatus());
    });
    json elsewhere = testutil::ReadServiceRecord(scratch.Path("plain.json"))["requests"];
    json tlsRecord = testutil::ReadServiceRecord(scratch.Path("tls8443.json"));
    // Requests seen on either extra port go into one list, which must stay empty for a refused
    // redirect.
    for (const auto& r : tlsRecord["requests"]) elsewhere.push_back(r);
    if (c.followed) {
      EXPECT_EQ(o.results, (json{{"status", 200}, {"body", "elsewhere"}}));
      EXPECT_EQ(o.seen["requests"].size(), 2u);
      EXPECT_TRUE(o.child.records.empty());
      continue;
    }
    if (!o.results.contains("error")) {
      ADD_FAILURE() << "followed: " << o.results << " elsewhere: " << elsewhere;
      continue;
    }
    // The error must quote the refused target, so a failure for another reason does not pass as a
    // refusal.
    EXPECT_NE(
        o.results["error"].get<std::string>().find("redirect to \"" + c.location + "\" refused"),
        std::string::npos)
        << o.results["error"];
    EXPECT_EQ(o.child.Messages(), std::vector<std::string>{"failed to make API request to tavrin"});
    // Nothing went anywhere after the redirect.
    EXPECT_EQ(o.seen["requests"].size(), 1u);
    EXPECT_EQ(o.seen["connections"].size(), 1u);
    EXPECT_TRUE(elsewhere.empty()) << elsewhere;
  }
}

// The node's certificate is presented only where it fits the server's request: an issuer among
// the authorities the server names, and a signature scheme it accepts. Otherwise the client sends
// no certificate and the server decides; here it goes on and shows what it received.
TEST_F(ClientSandboxTest, ClientCertificateOnlyWhereItFits) {
  // `namedCA` is the authority the server asks for, and `presentedCN` the subject it must then
  // see; an empty one means that no certificate may arrive. The two ECDSA rows differ only in the
  // node's key: the RSA key cannot make the requested signature, the EC key can.
  struct Case {
    std::string name, namedCA, sigalgs, tls, cert, key, presentedCN;
  } cases[] = {
      {"server names the node's CA", "puppet-ca", "", "", "node.pem", "node.key", "web01.c1234"},
      {"server names another CA", "untrusted-ca", "", "", "node.pem", "node.key", ""},
      {"TLS 1.2, another CA", "untrusted-ca", "", "1.2", "node.pem", "node.key", ""},
      {"TLS 1.2, the node's CA", "puppet-ca", "", "1.2", "node.pem", "node.key", "web01.c1234"},
      {"the root of the node's chain", "puppet-ca", "", "", "node-int.pem", "node-int.key",
       "web03.c1234"},
      {"RSA key, ECDSA asked for", "puppet-ca", "ECDSA+SHA256", "", "node.pem", "node.key", ""},
      {"EC key, ECDSA asked for", "puppet-ca", "ECDSA+SHA256", "", "node-ec.pem", "node-ec.key",
       "web02.c1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run({.routes = json::object()}, [&] {
      auto server = testutil::StartCANamingServer({.certsHost = kApiHost,
                                                   .namedCA = c.namedCA,
                                                   .clientSigalgs = c.sigalgs,
                                                   .tls = c.tls,
                                                   .port = 8443});
      if (!server) return json{{"setup", server.error()}};
      // Replaces the host that run() had set, so the call goes to this server on port 8443. The
      // management service on 443 has no part in this test.
      setenv("TAVRIN_API_HOST", (std::string(kApiHost) + ":8443").c_str(), 1);
      return describe(
          Client(false, cert(c.cert), cert(c.key), noReport()).FetchServiceWindowStatus());
    });
    // Expected in every row: a certificate that does not fit is held back without failing the
    // call. The page the server returns then tells whether one arrived.
    ASSERT_EQ(o.results["status"], 200) << o.results;
    std::string page = o.results["body"];
    if (c.presentedCN.empty()) {
      EXPECT_NE(page.find("no client certificate available"), std::string::npos) << page;
    } else {
      EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
      EXPECT_NE(page.find("CN=" + c.presentedCN), std::string::npos) << page;
    }
    EXPECT_TRUE(o.child.records.empty());
  }
}

// The one slow test: the body stalls after the status line, and the exchange's 15 seconds end
// while it is being read.
TEST_F(ClientSandboxTest, StalledBodyCutAtTheTimeLimit) {
  // The service sends 100 of 2000 bytes and then pauses for 60 seconds. The client's 15-second
  // limit ends the exchange during that pause.
  json routes = {{"routes",
                  {{{"path", "/api/window/now"},
                    {"body", std::string(2000, 'x')},
                    {"stall_after", 100},
                    {"stall_seconds", 60}}}}};
  auto o = run({.routes = routes}, [&] {
    auto start = std::chrono::steady_clock::now();
    json r = describe(nodeClient().FetchServiceWindowStatus());
    // Measured in the child around the call alone, so starting the sandbox and the service does
    // not count.
    r["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  });
  // The status line had arrived, so the call still returns a reply: status 200, the first 100
  // bytes and a bodyError. A caller that ignores bodyError would take the cut body for a whole
  // one.
  EXPECT_EQ(o.results["status"], 200);
  EXPECT_EQ(o.results["body"], std::string(100, 'x'));
  ASSERT_TRUE(o.results.contains("bodyError")) << o.results;
  double seconds = o.results["seconds"];
  // The lower limit leaves a tenth of a second for timer differences; the upper one leaves room
  // for a slow machine and still lies below the 60 seconds of the stall.
  EXPECT_GE(seconds, 14.9);
  EXPECT_LT(seconds, 40.0);  // well before the service would have finished
  EXPECT_TRUE(o.child.records.empty());
}

// Covers a key that belongs to another certificate and a key file that does not exist. Both are
// found while loading, so the service must not see even a connection.
TEST_F(ClientSandboxTest, KeyPairFailureSendsNothing) {
  json routes = {{"routes", {{{"path", "/api/window/now"}}}}};
  auto o = run({.routes = routes}, [&] {
    // The raw records show both "cert" members.
    logger::ScopedLogger raw(std::make_unique<logger::Logger>(logger::Level::kInfo, STDOUT_FILENO));
    json r = {
        {"mismatch", describe(Client(false, cert("node.pem"), cert("other.key"), noReport())
                                  .FetchServiceWindowStatus())},
        {"missing",
         describe(
             Client(false, cert("node.pem"), "/nonexistent/node.key", noReport()).ServerPing())},
    };
    std::cout << "\n";
    return r;
  });
  ASSERT_EQ(o.child.status, 0);
  // Standard output holds the raw records, then the results.
  std::vector<std::string> lines;
  static_cast<void>(o.results);
  {
    std::istringstream in(o.child.out);
    for (std::string line; std::getline(in, line);) {
      // The line break printed before the results can leave an empty line, which is not a record.
      if (!line.empty()) lines.push_back(line);
    }
  }
  // Five records and the results. The mismatch logs two, one on loading and one in the transport
  // method; the missing key logs the same two and a third from ServerPing.
  ASSERT_EQ(lines.size(), 6u) << o.child.out;
  json results = json::parse(lines.back());
  EXPECT_EQ(results["mismatch"]["error"], "tls: private key does not match public key");
  EXPECT_EQ(results["missing"]["error"], "open /nonexistent/node.key: no such file or directory");

  std::vector<std::string> messages;
  for (size_t i = 0; i < 5; ++i) messages.push_back(json::parse(lines[i])["msg"]);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "failed to load certifcate", "failed to load host cert & key pair",
                          "failed to load certifcate", "failed to load host cert & key pair",
                          "error occurred while trying to inform tavrin about puppet run"}));
  EXPECT_NE(lines[0].find(R"("error":"tls: private key does not match public key","cert":")" +
                          cert("node.pem") + R"(","cert":")" + cert("other.key") + "\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("error":"tls: private key does not match public key")"),
            std::string::npos);
  EXPECT_NE(lines[2].find(R"("cert":")" + cert("node.pem") + R"(","cert":"/nonexistent/node.key")"),
            std::string::npos)
      << lines[2];
  EXPECT_TRUE(o.seen["connections"].empty()) << o.seen;
}

// "untrusted" has a chain that does not lead to the trusted root, "wronghost" a certificate for
// another name. They fail at different points, but both before the request is sent.
TEST_F(ClientSandboxTest, ServerNotTrustedOrNotNamed) {
  for (std::string serverCert : {"untrusted", "wronghost"}) {
    SCOPED_TRACE(serverCert);
    json routes = {{"routes", {{{"path", "/api/window/now"}}}}};
    auto o = run({.serverCert = serverCert, .routes = routes}, [&] {
      json r = describe(nodeClient().FetchServiceWindowStatus());
      // The service writes down the refused handshake after the client has gone.
      testutil::WaitForServiceRecord(scratch.Path("record.json"), [](const json& seen) {
        return seen.contains("connections") && !seen["connections"].empty();
      });
      return r;
    });
    ASSERT_TRUE(o.results.contains("error")) << o.results;
    EXPECT_EQ(o.child.Messages(), std::vector<std::string>{"failed to make API request to tavrin"});
    // The client does connect, but the GET never leaves it: the server's identity is settled
    // first.
    EXPECT_TRUE(o.seen["requests"].empty());
    ASSERT_EQ(o.seen["connections"].size(), 1u);
    // The chain is refused inside the handshake; the name is checked right after it.
    if (serverCert == "untrusted") {
      EXPECT_FALSE(o.seen["connections"][0]["error"].is_null());
    }
    std::string err = o.results["error"];
    EXPECT_NE(err.find(serverCert == "untrusted" ? "unable to get local issuer certificate"
                                                 : "host name"),
              std::string::npos)
        << err;
  }
}

// The certificate chain is presented: the service trusts only the root, and the node certificate
// is issued by an intermediate that only the node's file holds. EC keys work as well.
TEST_F(ClientSandboxTest, ChainAndKeyForms) {
  json routes = {{"routes", {{{"path", "/api/window/now"}}}}};
  // The elements are JSON objects and not pairs, so this list becomes an array. Its order is the
  // order of the calls, which the connection checks below rely on.
  auto o = run({.routes = routes}, [&] {
    return json{
        describe(Client(false, cert("node-int.pem"), cert("node-int.key"), noReport())
                     .FetchServiceWindowStatus()),
        describe(Client(false, cert("node-ec.pem"), cert("node-ec.key"), noReport())
                     .FetchServiceWindowStatus()),
        describe(Client(false, cert("node.pem"), cert("node-pkcs1.key"), noReport())
                     .FetchServiceWindowStatus()),
    };
  });
  for (const auto& r : o.results) EXPECT_EQ(r["status"], 200) << r;
  ASSERT_EQ(o.seen["connections"].size(), 3u);
  EXPECT_EQ(o.seen["connections"][0]["client_cn"], "web03.c1234");
  EXPECT_EQ(o.seen["connections"][1]["client_cn"], "web02.c1234");
  EXPECT_EQ(o.seen["connections"][2]["client_cn"], "web01.c1234");
}

// Values from outside stay inside their own path segment of the close address.
TEST_F(ClientSandboxTest, CloseAddressEscaped) {
  // The customer is the part of the certname after the dot: "web01.c1234" gives c1234, and "nodot"
  // gives an empty segment. A segment that is just "." or ".." has its dots escaped too, since a
  // URL parser would otherwise treat it as a step in the path. In "../../servers/ping" escaping
  // the slashes is enough, as the whole value then stays one segment.
  struct Case {
    std::string certname, windowType, timezone, wantPrefix, wantType;
  } cases[] = {
      {"web01.c1234", "patch", "", "/customer/c1234/certname/web01.c1234/date/", "/type/patch"},
      {"nodot", "patch", "UTC", "/customer//certname/nodot/date/", "/type/patch"},
      {"a/b.c?d", "x y", "", "/customer/c%3Fd/certname/a%2Fb.c%3Fd/date/", "/type/x%20y"},
      {"..", ".", "", "/customer//certname/%2E%2E/date/", "/type/%2E"},
      {"web#1.c2", "../../servers/ping", "", "/customer/c2/certname/web%231.c2/date/",
       "/type/..%2F..%2Fservers%2Fping"},
      {"web01.c1234", "patch", "Pacific/Kiritimati", "/customer/c1234/certname/web01.c1234/date/",
       "/type/patch"},
  };
  json routes = {
      {"routes", {{{"method", "PUT"}, {"path_prefix", "/api/window/close/"}, {"status", 202}}}}};
  std::vector<std::string> before;
  // One date per row, in the row's own time zone and at the same index as its case.
  for (const auto& c : cases) before.push_back(todayIn(c.timezone));
  auto o = run({.routes = routes}, [&] {
    // With the certificate variable gone, the certname is read from CERTNAME, so each row can set
    // a name that no test certificate carries. The key pair still comes from the node's files, so
    // the handshake works as usual.
    unsetenv("PUPPETCERT");
    config::Instance().BindEnv("certname", "CERTNAME");
    json out = json::array();
    for (const auto& c : cases) {
      setenv("CERTNAME", c.certname.c_str(), 1);
      // A new client per row is only a convenience: CloseServiceWindow reads the certname and the
      // customer on each call, not at construction.
      out.push_back(describe(nodeClient().CloseServiceWindow(c.windowType, c.timezone)));
    }
    return out;
  });
  std::vector<std::string> after;
  for (const auto& c : cases) after.push_back(todayIn(c.timezone));

  const json& reqs = o.seen["requests"];
  // Fatal on a mismatch, because the loop below pairs requests, results and cases by index.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.certname + " " + c.windowType);
    EXPECT_EQ(o.results[i]["status"], 202);
    const std::string base = "/api/window/close";
    std::string got = reqs[i]["raw_path"];
    EXPECT_TRUE(got == base + c.wantPrefix + before[i] + c.wantType ||
                got == base + c.wantPrefix + after[i] + c.wantType)
        << got;
  }
  // The Kiritimati date is that zone's date, not the host's.
  EXPECT_TRUE(reqs[5]["raw_path"].get<std::string>().find(before[5]) != std::string::npos ||
              reqs[5]["raw_path"].get<std::string>().find(after[5]) != std::string::npos);
}

// The route matches any path under /api/, so a request sent in spite of the unknown zone would be
// answered and recorded.
TEST_F(ClientSandboxTest, UnknownTimeZoneSendsNothing) {
  json routes = {{"routes", {{{"path_prefix", "/api/"}}}}};
  auto o = run({.routes = routes}, [&] {
    return describe(nodeClient().CloseServiceWindow("patch", "Mars/Olympus_Mons"));
  });
  EXPECT_EQ(o.results, (json{{"error", "unknown time zone Mars/Olympus_Mons"}}));
  ASSERT_EQ(o.child.Messages(),
            std::vector<std::string>{"failed to get timezone of provided location"});
  EXPECT_EQ(o.child.records[0]["error"], "unknown time zone Mars/Olympus_Mons");
  EXPECT_EQ(o.child.records[0]["location"], "Mars/Olympus_Mons");
  EXPECT_TRUE(o.seen["connections"].empty());
}

// The service answers 200, which the report call treats as a failure, so both results are errors.
// The bodies are recorded all the same, and they are what the test is after: one built from a YAML
// file and one for a missing file.
TEST_F(ClientSandboxTest, LastRunReport) {
  testutil::WriteTextFile(scratch.Path("report.yaml"),
                          "--- !ruby/object:Puppet::Transaction::Report\ntime: '2024-05-01'\n"
                          "status: failed\ntransaction_completed: true\n");
  json routes = {{"routes",
                  {{{"path", "/api/servers/puppet_last_run_report"},
                    {"status", 200},
                    {"body", "not this way"}}}}};
  auto o = run({.routes = routes}, [&] {
    // The second client reads a path with no file behind it. That is not an error: a report with
    // empty fields goes out, and its last flag says that the file was absent.
    Client fromFile(false, cert("node.pem"), cert("node.key"), scratch.Path("report.yaml"));
    return json{describe(fromFile.UpdatePuppetLastRunReport()),
                describe(nodeClient().UpdatePuppetLastRunReport())};
  });
  EXPECT_EQ(o.results[0], (json{{"error", "failed to inform about latest puppet run status"}}));
  EXPECT_EQ(o.results[1], (json{{"error", "failed to inform about latest puppet run status"}}));
  ASSERT_EQ(o.child.records.size(), 2u);
  EXPECT_EQ(o.child.records[0]["msg"],
            "api returned non-204 response while informing about last puppet run status");
  EXPECT_EQ(o.child.records[0]["status_code"], 200);
  EXPECT_EQ(o.child.records[0]["api_response"], "not this way");
  const json& reqs = o.seen["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["body"], R"({"time":"2024-05-01","status":"failed","transaction_completed":)"
                             R"(true,"is_last_run_yaml_file_not_present":false})");
  EXPECT_EQ(reqs[1]["body"], R"({"time":"","status":"","transaction_completed":false,)"
                             R"("is_last_run_yaml_file_not_present":true})");
  EXPECT_EQ(header(reqs[1], "Content-Type"), "application/json");
}

TEST_F(ClientSandboxTest, InstallScriptFailureNotice) {
  // The certname selects the status, so one service can play each answer in a single run.
  auto route = [](const std::string& certname, int status) {
    return json{{"method", "PUT"},
                {"path", "/api/servers/install-script-failure/certname/" + certname},
                {"status", status}};
  };
  json routes = {{"routes",
                  {route("ok.c1", 204), route("denied.c1", 401), route("unknown.c1", 406),
                   route("broken.c1", 500)}}};
  // The notice is sent without a certificate, so the service must accept callers that present
  // none.
  auto o = run({.clientCert = "optional", .routes = routes}, [&] {
    setenv("TAVRIN_SUPPORT_CONTACT", "help@example.test", 1);
    // The token holds a space and characters with a meaning in a query, so the address checked
    // below shows whether it was escaped.
    setenv("INSTALL_TOKEN", "t0k en&=/", 1);
    Client on(true, cert("node.pem"), cert("node.key"));
    json out = json::array();
    for (const char* name : {"ok.c1", "denied.c1", "unknown.c1", "broken.c1"}) {
      out.push_back(describe(on.NotifyInstallScriptFailure({name})));
    }
    unsetenv("INSTALL_TOKEN");
    // The route answers 500 again, so this call fails like the one before it. What matters is the
    // recorded address, which ends in an empty token.
    out.push_back(describe(on.NotifyInstallScriptFailure({"broken.c1"})));
    // Switched off: nothing is read or sent.
    setenv("INSTALL_TOKEN", "x", 1);
    out.push_back(describe(
        Client(false, "/nonexistent", "/nonexistent").NotifyInstallScriptFailure({"ok.c1"})));
    // Nothing listens here.
    setenv("TAVRIN_API_HOST", "127.0.0.1:1", 1);
    // Port 1 refuses the connection, which gives the one transport failure of this test and the
    // record that shows the address without its query.
    out.push_back(describe(on.NotifyInstallScriptFailure({"ok.c1"})));
    std::cout << "\n";
    return out;
  });
  // Only the 204 prints the notice. Its last line break is the one the test body prints to keep
  // the results on a line of their own.
  const std::string notice =
      "\nInstallation setup failed, please contact help@example.test\n"
      "Don't worry, tavrin has the failed logs to analyze it.\n\n";
  ASSERT_TRUE(o.child.out.starts_with(notice)) << o.child.out;
  json results = json::parse(o.child.out.substr(notice.size()));
  EXPECT_EQ(results[0], json::object());
  EXPECT_EQ(results[1], (json{{"error", "invalid token"}}));
  EXPECT_EQ(results[2], (json{{"error", "invalid token or certname"}}));
  EXPECT_EQ(results[3], (json{{"error", "failed to notify about script failure to tavrin"}}));
  EXPECT_EQ(results[4], (json{{"error", "failed to notify about script failure to tavrin"}}));
  EXPECT_EQ(results[5], json::object());
  ASSERT_TRUE(results[6].contains("error"));

  const auto& recs = o.child.records;
  // Five of the seven calls leave a record: 401, 406, the two 500s and the refused connection. The
  // successful call and the switched-off client log nothing.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0]["error"], "invalid token");
  EXPECT_EQ(recs[1]["error"], "invalid token or certname");
  EXPECT_FALSE(recs[2].contains("error"));
  EXPECT_EQ(recs[4]["msg"], "error occurred after notifying script failure");
  EXPECT_EQ(recs[4]["url"],
            "https://127.0.0.1:1/api/servers/install-script-failure/certname/ok.c1");
  // The error text is checked as well as the address, since it could repeat the query that was cut
  // from the logged URL.
  EXPECT_EQ(recs[4]["error"].get<std::string>().find("token"), std::string::npos);

  const json& reqs = o.seen["requests"];
  // Four names and the repeat without a token. The switched-off client sent nothing, and the last
  // call never reached the service.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["raw_path"],
            "/api/servers/install-script-failure/certname/ok.c1?token=t0k+en%26%3D%2F");
  EXPECT_EQ(reqs[4]["raw_path"], "/api/servers/install-script-failure/certname/broken.c1?token=");
  for (const auto& r : reqs) {
    EXPECT_EQ(r["method"], "PUT");
    EXPECT_EQ(header(r, "Content-Type"), std::nullopt);
    EXPECT_EQ(header(r, "Content-Length"), "0");
    EXPECT_TRUE(r["client_cn"].is_null());
  }
}

// Outside any sandbox: nothing here reaches a network.
TEST(ClientTest, NewTavrinClientPathsFromTheCertname) {
  const DevCerts& certs = DevCerts::For(kApiHost);
  auto r = testutil::RunInChild([&] {
    setenv("PUPPETCERT", certs.Path("node.pem").c_str(), 1);
    auto client = NewTavrinClient(true);
    // The interface does not expose the paths, so the test casts to the concrete class to read
    // them. Building the client opens neither file, which is why they need not exist here.
    auto* c = dynamic_cast<Client*>(client.get());
    std::cout << c->notifyInstallScriptFailure() << " " << c->certPath() << " " << c->keyPath()
              << "\n";
    // Now the certname lookup fails. The client is still built, and both paths end in "/.pem".
    setenv("PUPPETCERT", "", 1);
    client = NewTavrinClient(false);
    c = dynamic_cast<Client*>(client.get());
    std::cout << c->notifyInstallScriptFailure() << " " << c->certPath() << " " << c->keyPath()
              << "\n";
  });
  EXPECT_EQ(
      r.out,
      "1 /etc/puppetlabs/puppet/ssl/certs/web01.c1234.pem "
      "/etc/puppetlabs/puppet/ssl/private_keys/web01.c1234.pem\n"
      "0 /etc/puppetlabs/puppet/ssl/certs/.pem /etc/puppetlabs/puppet/ssl/private_keys/.pem\n");
  // The certname is looked up twice per client.
  EXPECT_EQ(r.Messages(),
            (std::vector<std::string>{"failed to fetch hostcert", "failed to fetch hostcert"}));
}

TEST(ClientTest, AddressThatDoesNotParse) {
  const DevCerts& certs = DevCerts::For(kApiHost);
  auto r = testutil::RunInChild([&] {
    // The control character makes the address invalid. The letter after the escape is not a hex
    // digit; one that is would be read as part of the escape and change the host.
    setenv("TAVRIN_API_HOST", "bad\x01host", 1);
    // The key pair has to be valid, because it is loaded before the request is built; a bad one
    // would end the call earlier and with other records.
    Client client(false, certs.Path("node.pem"), certs.Path("node.key"));
    auto reply = client.FetchServiceWindowStatus();
    std::cout << (reply ? "reply" : "error");
  });
  EXPECT_EQ(r.out, "error");
  EXPECT_EQ(r.Messages(), std::vector<std::string>{"failed to create API request to tavrin"});
}

}  // namespace
}  // namespace tavrin
