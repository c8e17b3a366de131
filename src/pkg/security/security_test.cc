/*
 * Checks the exporter client against a small local HTTP stub, one query per child process. Query
 * turns the returned pair of result and error into a last "result" log record, so a test reads
 * what the client logged and what it returned from the same list. The stub lives in the test
 * process for as long as the query runs, and its recorded requests are read afterwards. The cases
 * cover the reply shapes, a closed port, redirects, the time bound, the body cap and the log
 * level.
 */
#include "pkg/security/security.h"

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/http_stub.h"

namespace security {
namespace {

using testutil::HttpStub;

// Runs one query in a child at debug level and logs what it returned as a final "result" record.
testutil::ChildResult Query(const std::string& url, long timeoutMs = kExporterTimeoutMs) {
  return testutil::RunInChild(
      [&] {
        securityExporter exporter(url, timeoutMs);
        auto r = exporter.GetNumberOfPackageUpdates();
        // An absent result is logged as total -1, which keeps it apart from a real zero: the reply
        // "{}" gives has_result 1 and total 0, an empty body gives has_result 0 and total -1.
        logger::Info("result",
                     {{"has_result", r.result ? 1 : 0},
                      {"total", r.result ? r.result->TotalNumberOfPackagesWithUpdate : -1},
                      {"kernel", r.result && r.result->HasKernelUpdate ? 1 : 0},
                      {"error", r.error ? r.error->Text() : "<none>"}});
      },
      logger::Level::kDebug);
}

// A row fixes both the debug records and the returned values. The 500 row without an error is the
// one where neither a result nor an error comes back.
TEST(SecurityExporterTest, Replies) {
  struct Case {
    std::string name;
    std::string response;
    std::vector<std::string> records;  // before "result"
    int hasResult;
    int total;
    int kernel;
    std::string error;  // "<none>", an exact text, or "*" for any
  } cases[] = {
      {"3 and true",
       HttpStub::Response(200,
                          R"({"total_number_of_packages_with_update":3,"has_kernel_update":true})"),
       {},
       1,
       3,
       1,
       "<none>"},
      {"empty object", HttpStub::Response(200, "{}"), {}, 1, 0, 0, "<none>"},
      {"first value only",
       HttpStub::Response(200, R"({"total_number_of_packages_with_update":5} x)"),
       {},
       1,
       5,
       0,
       "<none>"},
      {"empty body",
       HttpStub::Response(200, ""),
       {"failed to unmarshall response from exporter's endpoint"},
       0,
       -1,
       0,
       "*"},
      {"not json",
       HttpStub::Response(200, "<html>"),
       {"failed to unmarshall response from exporter's endpoint"},
       0,
       -1,
       0,
       "*"},
      {"500 with output and error",
       HttpStub::Response(500, R"({"output":"E: lock held","error":"exit status 100"})"),
       {"error occurred in security exporter"},
       0,
       -1,
       0,
       "exit status 100"},
      {"500 without error",
       HttpStub::Response(500, R"({"output":"x","error":null})"),
       {"error occurred in security exporter"},
       0,
       -1,
       0,
       "<none>"},
      {"404 plain text",
       HttpStub::Response(404, "404 page not found", "text/plain"),
       {"failed to unmarshall response from exporter's endpoint"},
       0,
       -1,
       0,
       "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub(c.response);
    auto r = Query(stub.url());
    auto want = c.records;
    want.push_back("result");
    // Fatal on a mismatch, because the checks below index into the records.
    ASSERT_EQ(r.Messages(), want);
    // The bound i + 1 leaves out the last record, which is Query's own and is logged at info
    // level.
    for (size_t i = 0; i + 1 < r.records.size(); ++i) EXPECT_EQ(r.records[i]["level"], "DEBUG");
    const auto& result = r.records.back();
    EXPECT_EQ(result["has_result"], c.hasResult);
    EXPECT_EQ(result["total"], c.total);
    EXPECT_EQ(result["kernel"], c.kernel);
    // For a parse failure only the presence of an error is checked, so the parser's wording may
    // change.
    if (c.error == "*") {
      EXPECT_NE(result["error"], "<none>");
    } else {
      EXPECT_EQ(result["error"], c.error);
    }
    if (c.name == "500 with output and error") {
      EXPECT_EQ(r.records[0]["error"], "exit status 100");
      EXPECT_EQ(r.records[0]["output"], "E: lock held");
    }
    // A null error is still logged, as a JSON null, and the key is not left out.
    if (c.name == "500 without error") {
      EXPECT_TRUE(r.records[0]["error"].is_null());
    }
    // Exactly one request per query shows that an error status or a bad body is not retried. The
    // search from position 0 makes this a prefix test on the request line.
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].rfind("GET /total_number_of_packages_with_update HTTP/1.1\r\n", 0),
              0u);
  }
}

TEST(SecurityExporterTest, NothingListening) {
  int port;
  {
    // The stub only lends its port number. It is destroyed at the end of this block, before the
    // query starts.
    HttpStub stub("");
    port = stub.port();
  }
  auto r = Query("http://127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(r.Messages(), (std::vector<std::string>{
                              "failed to get response from exporter's endpoint", "result"}));
  EXPECT_EQ(r.records[0]["level"], "DEBUG");
  EXPECT_NE(r.records[1]["error"], "<none>");
}

TEST(SecurityExporterTest, RedirectIsAFailedQueryAndIsNotFollowed) {
  // Whoever answers on the port while the exporter is down must not send this root process
  // elsewhere: the target would give a valid answer, but is never asked.
  HttpStub target(HttpStub::Response(200, R"({"total_number_of_packages_with_update":3})"));
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    // Written out by hand because the reply needs a Location header that points at the other stub.
    HttpStub stub("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + target.url() +
                  "/total_number_of_packages_with_update\r\nContent-Length: 0\r\n\r\n");
    auto r = Query(stub.url());
    ASSERT_EQ(r.Messages(), (std::vector<std::string>{
                                "failed to get response from exporter's endpoint", "result"}));
    EXPECT_EQ(r.records[0]["level"], "DEBUG");
    const std::string error = "GET " + stub.url() +
                              "/total_number_of_packages_with_update: redirect (status " +
                              std::to_string(status) + ") not followed";
    EXPECT_EQ(r.records[0]["error"], error);
    EXPECT_EQ(r.records[1]["has_result"], 0);
    EXPECT_EQ(r.records[1]["error"], error);
  }
  // Checked once after the loop, so it covers the four statuses together.
  EXPECT_TRUE(target.requests().empty());
}

// Takes at least 30 seconds, since it waits for the default bound. Only a lower limit is checked;
// the time to start the child is included and can only make the measured span longer.
TEST(SecurityExporterTest, SilentExporterIsCutAtTheBound) {
  HttpStub stub("", /*silent=*/true);
  auto start = std::chrono::steady_clock::now();
  auto r = Query(stub.url());  // the production bound
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.Messages(), (std::vector<std::string>{
                              "failed to get response from exporter's endpoint", "result"}));
  EXPECT_GE(took, std::chrono::milliseconds(kExporterTimeoutMs));
}

TEST(SecurityExporterTest, BodyIsCappedAtOneMebibyte) {
  // The object is 42 bytes, so the first round pads it with 1048534 spaces to exactly 1048576
  // bytes and must parse; the second round adds one more space and must fail, although the JSON in
  // it is just as valid.
  const std::string object = R"({"total_number_of_packages_with_update":7})";
  for (size_t size : {kMaxBodyBytes, kMaxBodyBytes + 1}) {
    SCOPED_TRACE(size);
    HttpStub stub(HttpStub::Response(200, object + std::string(size - object.size(), ' ')));
    auto r = Query(stub.url());
    const auto& result = r.records.back();
    if (size == kMaxBodyBytes) {
      EXPECT_EQ(result["total"], 7);
      EXPECT_EQ(result["error"], "<none>");
      continue;
    }
    ASSERT_EQ(r.Messages(),
              (std::vector<std::string>{"failed to unmarshall response from exporter's endpoint",
                                        "result"}));
    EXPECT_EQ(result["has_result"], 0);
    EXPECT_EQ(result["error"], "GET " + stub.url() +
                                   "/total_number_of_packages_with_update: reply body larger "
                                   "than 1048576 bytes");
  }
}

// The child runs without the debug level here, so the record that a 500 produces in the Replies
// test must not show up.
TEST(SecurityExporterTest, InfoLevelShowsNoRecords) {
  HttpStub stub(HttpStub::Response(500, R"({"error":"boom"})"));
  auto r = testutil::RunInChild([&] {
    securityExporter exporter(stub.url());
    exporter.GetNumberOfPackageUpdates();
  });
  EXPECT_TRUE(r.records.empty());
}

}  // namespace
}  // namespace security
