#include "cmd/tavrin-system-update/window.h"

#include <gtest/gtest.h>

#include "helper/logger/logger.h"
#include "testing/child.h"

namespace cmd {
namespace {

using platform::Error;

TEST(ServiceWindowDetailsTest, ReplyRules) {
  struct Case {
    std::string body;
    bool ok;
    ServiceWindow want;
  } cases[] = {
      {R"({"data":{"is_window_open":true,"window_type":"patch","timezone":"Europe/Berlin"}})", true,
       {true, "patch", "Europe/Berlin"}},
      {"{}", true, {}},
      {"null", true, {}},
      {" \n{\"data\": null}\t", true, {}},
      {R"({"data":{"is_window_open":null,"window_type":null,"timezone":null}})", true, {}},
      {R"({"x":[1,{"data":2}],"data":{"is_window_open":true,"extra":{"a":[]},"n":1.5},"y":null})",
       true, {true, "", ""}},
      {"{\"data\":{\"is_window_open\":true,\"seq\":1e999,\"note\":\"\\udfff\xff\"},\"m\":-2E400}",
       true, {true, "", ""}},
      {R"({"DATA":{"Is_Window_Open":true,"WINDOW_TYPE":"w"}})", true, {true, "w", ""}},
      {R"({"data":{"is_window_open":true,"is_window_open":false}})", true, {}},
      {R"({"data":{"is_window_open":false,"IS_WINDOW_OPEN":true}})", true, {true, "", ""}},
      {R"({"data":{"is_window_open":true},"data":{"window_type":"t"}})", true, {true, "t", ""}},
      {R"({"data":{"i\u017f_window_open":true}})", true, {true, "", ""}},
      {R"({"data":{"is_window_open":"true"}})", false, {}},
      {R"({"data":{"is_window_open":1}})", false, {}},
      {R"({"data":{"timezone":5}})", false, {}},
      {R"({"data":{"window_type":{"a":1}}})", false, {}},
      {R"({"data":[]})", false, {}},
      {R"({"data":true})", false, {}},
      {"[]", false, {}},
      {"\"open\"", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {R"({"data":{}} x)", false, {}},
      {R"({"data":{}}{})", false, {}},
      {R"({"data":{"is_window_open":true})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = testutil::RunInChild([&] {
      auto w = GetServiceWindowDetails(c.body);
      if (w) {
        logger::Info("window", {{"open", w->IsWindowOpen ? 1 : 0},
                                {"type", w->WindowType},
                                {"tz", w->Timezone}});
      }
    });
    ASSERT_EQ(r.records.size(), 1u);
    if (c.ok) {
      EXPECT_EQ(r.records[0]["msg"], "window");
      EXPECT_EQ(r.records[0]["open"], c.want.IsWindowOpen ? 1 : 0);
      EXPECT_EQ(r.records[0]["type"], c.want.WindowType);
      EXPECT_EQ(r.records[0]["tz"], c.want.Timezone);
    } else {
      EXPECT_EQ(r.records[0]["msg"], "failed to parse service window JSON");
      EXPECT_EQ(r.records[0]["level"], "ERROR");
      EXPECT_FALSE(r.records[0]["error"].get<std::string>().empty());
    }
  }
}

// A client whose replies are scripted.
class ScriptedClient : public tavrin::TavrinClient {
 public:
  // One reply serves both the fetch and the close, so a test sets it before the call it wants to
  // check.
  std::expected<tavrin::Response, Error> reply = tavrin::Response{};
  // Holds "type|timezone" for each close call, which lets a test check the arguments and the
  // number of calls in one comparison.
  std::vector<std::string> closes;

  std::expected<tavrin::Response, Error> CloseServiceWindow(const std::string& type,
                                                            const std::string& tz) override {
    closes.push_back(type + "|" + tz);
    return reply;
  }
  std::expected<tavrin::Response, Error> FetchServiceWindowStatus() override { return reply; }
  // The window functions call none of the next three methods, so these just report no error.
  platform::Status NotifyInstallScriptFailure(const tavrin::InstallScriptFailureInput&) override {
    return std::nullopt;
  }
  platform::Status ServerPing() override { return std::nullopt; }
  platform::Status UpdatePuppetLastRunReport() override { return std::nullopt; }
};

// bodyError is an error met while reading the body, apart from the status, so a reply can have
// status 200 and still fail when its body is parsed.
tavrin::Response Reply(int status, std::string body, platform::Status bodyError = std::nullopt) {
  return tavrin::Response{status, std::move(body), std::move(bodyError)};
}

TEST(ServiceWindowStatusTest, RecordChains) {
  struct Case {
    std::string name;
    std::expected<tavrin::Response, Error> reply;
    // The messages expected from the code under test, in order, without the "result" record that
    // the child adds.
    std::vector<std::string> records;
    std::string error;  // "" when the window comes back
  } cases[] = {
      {"open", Reply(200, R"({"data":{"is_window_open":true}})"), {}, ""},
      {"transport failure", std::unexpected(Error("connection refused")),
       {"unexpected error fetching service window url"}, "connection refused"},
      {"body cut off", Reply(200, "{\"da", Error("operation timed out")),
       {"unexpected error reading response body"}, "operation timed out"},
      {"bad json", Reply(200, "not json"),
       {"failed to parse service window JSON", "unable to determine the service window"}, "*"},
      {"204", Reply(204, ""), {"unexpected"}, "unexpected non-200 HTTP status code received: 204"},
      {"500", Reply(500, "boom"), {"unexpected"},
       "unexpected non-200 HTTP status code received: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testutil::RunInChild([&] {
      ScriptedClient client;
      client.reply = c.reply;
      auto w = GetServiceWindowStatus(client);
      // Logged after the call has returned, so the returned error is in the last record, behind
      // those of the failing steps.
      if (!w) logger::Info("result", {{"error", w.error()}});
    });
    auto msgs = r.Messages();
    std::vector<std::string> want = c.records;
    // For "bad json" this gives three messages: the parse failure, the undetermined window and
    // "result".
    if (!c.error.empty()) want.push_back("result");
    EXPECT_EQ(msgs, want);
    // "*" stands for any error text, as the wording comes from the JSON decoder; the message list
    // has been compared by now.
    if (c.error == "*") continue;
    if (!c.error.empty()) {
      EXPECT_EQ(r.records.back()["error"], c.error);
    }
    // An empty body has to appear in the record as an empty text, and 204 has to fail here
    // although closing accepts it.
    if (c.name == "204") {
      EXPECT_EQ(r.records[0]["status_code"], 204);
      EXPECT_EQ(r.records[0]["response"], "");
    }
    if (c.name == "500") {
      EXPECT_EQ(r.records[0]["response"], "boom");
    }
  }
}

// The 202 row carries a body error and still expects success, which pins the rule that an accepted
// status is judged without its body. The 500 row expects the body error in place of the status
// error, and the failed call expects two records, one from closeWindow and one from
// CloseServiceWindow.
TEST(CloseServiceWindowTest, Statuses) {
  struct Case {
    std::expected<tavrin::Response, Error> reply;
    std::vector<std::string> records;
    std::string error;
  } cases[] = {
      {Reply(202, "ignored", Error("unread body")), {}, ""},
      {Reply(204, ""), {}, ""},
      {Reply(208, "x"), {}, ""},
      {Reply(200, "{\"ok\":true}"), {"closing service window failed"},
       "incorrect response code received from API: 200"},
      {Reply(500, "down", Error("connection reset")), {"failed to read response body"},
       "connection reset"},
      {std::unexpected(Error("unknown time zone Mars/Base")),
       {"failed to close service window", "closing service window failed"},
       "unknown time zone Mars/Base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = testutil::RunInChild([&] {
      ScriptedClient client;
      client.reply = c.reply;
      auto err = CloseServiceWindow(client, "patch", "Asia/Tokyo");
      // A missing, repeated or wrong call adds a "bad call" record, and that makes the message
      // comparison in the parent fail.
      if (client.closes != std::vector<std::string>{"patch|Asia/Tokyo"}) {
        logger::Error("bad call");
      }
      if (err) logger::Info("result", {{"error", *err}});
    });
    auto want = c.records;
    if (!c.error.empty()) want.push_back("result");
    EXPECT_EQ(r.Messages(), want);
    if (!c.error.empty()) {
      EXPECT_EQ(r.records.back()["error"], c.error);
    }
    // These cases have no name, so the 200 row is found by its error text; a change to that text
    // has to be made here too, or the two checks are silently skipped.
    if (c.error == "incorrect response code received from API: 200") {
      EXPECT_EQ(r.records[0]["status_code"], 200);
      EXPECT_EQ(r.records[0]["response"], "{\"ok\":true}");
    }
  }
}

}  // namespace
}  // namespace cmd
