#include "pkg/tavrin/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/child.h"
#include "testing/scratch.h"
#include "testing/paths.h"

namespace tavrin {
namespace {

// What one read in the child left behind. Success and failure share `out`, so a test tells them
// apart by the "error: " prefix.
struct Outcome {
  std::string out;  // the JSON body, or "error: TEXT"
  std::vector<std::string> messages;
  std::vector<nlohmann::ordered_json> records;
};

// The child's memory is separate, so the result comes back only as printed text: the body as it
// stands, or the error's text after "error: ". The Failures test cuts off that prefix by its
// length of 7, so the two must change together.
Outcome readReport(const std::string& path) {
  auto r = testutil::RunInChild([&] {
    alarm(10);  // a reader that hangs ends the child instead of the test run
    auto body = readPuppetLastRunReport(path);
    std::cout << (body ? *body : "error: " + body.error().Text());
  });
  return {r.out, r.Messages(), r.records};
}

// A missing file is a normal state and not a failure: the defaults come back with the "not
// present" flag true, and nothing is logged.
TEST(LastRunReportTest, MissingFileGivesTheDefaults) {
  auto o = readReport("/nonexistent-dir/last_run_report.yaml");
  EXPECT_EQ(o.out, R"({"time":"","status":"","transaction_completed":false,)"
                   R"("is_last_run_yaml_file_not_present":true})");
  EXPECT_TRUE(o.messages.empty());
}

TEST(LastRunReportTest, ReadsTheThreeKeys) {
  testutil::ScratchDir scratch;
  // `yaml` is the file's content and `want` the whole JSON body. The flag is false in each row,
  // even for the empty file, because the file exists. Text values must come through as written:
  // 0x1F stays "0x1F" and is not turned into 31.
  struct Case {
    std::string name, yaml, want;
  } cases[] = {
      {"agent report with a tag on the mapping and other keys",
       "--- !ruby/object:Puppet::Transaction::Report\n"
       "host: web01.c1234\n"
       "time: 2024-05-01 10:11:12.345678901 +00:00\n"
       "configuration_version: 1714558272\n"
       "transaction_uuid: 6b1a\n"
       "status: changed\n"
       "transaction_completed: true\n"
       "metrics:\n"
       "  resources: !ruby/object:Puppet::Util::Metric\n"
       "    name: resources\n"
       "    values:\n"
       "    - - total\n"
       "      - Total\n"
       "      - 12\n",
       R"({"time":"2024-05-01 10:11:12.345678901 +00:00","status":"changed",)"
       R"("transaction_completed":true,"is_last_run_yaml_file_not_present":false})"},
      {"scalars as written", "time: 0x1F\nstatus: 1e3\ntransaction_completed: false\n",
       R"({"time":"0x1F","status":"1e3","transaction_completed":false,)"
       R"("is_last_run_yaml_file_not_present":false})"},
      {"quoted and block scalars", "time: '007'\nstatus: |\n  two\n  lines\n",
       R"({"time":"007","status":"two\nlines\n","transaction_completed":false,)"
       R"("is_last_run_yaml_file_not_present":false})"},
      {"null values", "time: ~\nstatus:\ntransaction_completed: null\n",
       R"({"time":"","status":"","transaction_completed":false,)"
       R"("is_last_run_yaml_file_not_present":false})"},
      {"yes as a boolean", "transaction_completed: yes\nstatus: \"a \\\"q\\\"\"\n",
       R"({"time":"","status":"a \"q\"","transaction_completed":true,)"
       R"("is_last_run_yaml_file_not_present":false})"},
      {"empty file", "",
       R"({"time":"","status":"","transaction_completed":false,)"
       R"("is_last_run_yaml_file_not_present":false})"},
      {"keys match exactly", "Time: x\nSTATUS: y\n",
       R"({"time":"","status":"","transaction_completed":false,)"
       R"("is_last_run_yaml_file_not_present":false})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a file of its own, r0.yaml, r1.yaml and so on, so no row can read what an
    // earlier one wrote.
    std::string path = scratch.Path("r" + std::to_string(n++) + ".yaml");
    testutil::WriteTextFile(path, c.yaml);
    auto o = readReport(path);
    EXPECT_EQ(o.out, c.want);
    EXPECT_TRUE(o.messages.empty());
  }
}

// A report as the agent wrote it after applying a small catalogue.
TEST(LastRunReportTest, ReadsAnAgentReport) {
  auto o = readReport(testutil::SourceDir() + "/tests/fuzz/corpus/report/puppet-apply-report");
  EXPECT_EQ(o.out, R"({"time":"2026-12-16T08:43:54.008708400+00:00","status":"changed",)"
                   R"("transaction_completed":true,"is_last_run_yaml_file_not_present":false})");
  EXPECT_TRUE(o.messages.empty());
}

TEST(LastRunReportTest, Failures) {
  testutil::ScratchDir scratch;
  std::filesystem::create_directories(scratch.Path("dir.yaml"));
  testutil::WriteTextFile(scratch.Path("plain"), "");
  testutil::WriteTextFile(scratch.Path("large.yaml"),
                          "time: x\n#" + std::string(kMaxLastRunReportBytes - 9, 'x') + "\n");
  struct Case {
    std::string name, yaml, path, wantMessage, wantError;
  } cases[] = {
      {"repeated key", "time: a\nstatus: b\ntime: c\n", "",
       "failed to unmarshal last run report yaml", "yaml: line 3, column 1: duplicate key"},
      {"repeated key deeper", "time: a\nmetrics:\n  x: 1\n  x: 2\n", "",
       "failed to unmarshal last run report yaml", "yaml: line 4, column 3: duplicate key"},
      {"syntax error", "time: [a\n", "", "failed to unmarshal last run report yaml", ""},
      {"not a boolean", "transaction_completed: maybe\n", "",
       "failed to unmarshal last run report yaml", ""},
      {"collection for a text", "status:\n  - a\n", "", "failed to unmarshal last run report yaml",
       ""},
      {"not a mapping", "- time\n- status\n", "", "failed to unmarshal last run report yaml", ""},
      // Bytes that are not UTF-8 never reach the parser, which loops for ever on some of them.
      {"directive name with a stray byte", "%\x8b", "", "failed to unmarshal last run report yaml",
       "yaml: line 1, column 2: invalid UTF-8"},
      {"directive with a stray byte", "%Y\x8b", "", "failed to unmarshal last run report yaml",
       "yaml: line 1, column 3: invalid UTF-8"},
      {"value with a stray byte", "time: \xc3\xa9t\xc3\xa9\nstatus: ok\xff\n", "",
       "failed to unmarshal last run report yaml", "yaml: line 2, column 11: invalid UTF-8"},
      // Found by fuzzing: the parser's own display of this error read outside the text.
      {"error inside a broken flow scalar", "",
       testutil::SourceDir() + "/tests/fuzz/regressions/report/flow-scalar-error-display",
       "failed to unmarshal last run report yaml", ""},
      {"too large", "", scratch.Path("large.yaml"), "failed to read last run report",
       "read " + scratch.Path("large.yaml") + ": larger than 16777216 bytes"},
      {"a directory", "", scratch.Path("dir.yaml"), "failed to read last run report",
       "read " + scratch.Path("dir.yaml") + ": is a directory"},
      {"status query fails", "", scratch.Path("plain/last_run_report.yaml"),
       "failed to stat last run report",
       "stat " + scratch.Path("plain/last_run_report.yaml") + ": not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (path.empty()) {
      path = scratch.Path("f" + std::to_string(n++) + ".yaml");
      testutil::WriteTextFile(path, c.yaml);
    }
    auto o = readReport(path);
    ASSERT_EQ(o.messages, std::vector<std::string>{c.wantMessage});
    ASSERT_TRUE(o.out.starts_with("error: ")) << o.out;
    std::string err = o.out.substr(7);
    EXPECT_EQ(o.records[0]["error"], err);
    if (!c.wantError.empty()) {
      EXPECT_EQ(err, c.wantError);
    } else {
      EXPECT_TRUE(err.starts_with("yaml: ")) << err;
    }
  }
}

}  // namespace
}  // namespace tavrin
