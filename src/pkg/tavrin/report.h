#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrin {

// The agent's report file of its last run.
inline constexpr char kLastRunReportPath[] =
    "/opt/puppetlabs/puppet/cache/state/last_run_report.yaml";

// The largest report file read. Agent reports run to a few hundred KB, a few MB on nodes with very
// large catalogs; the bound keeps a runaway file from being read and parsed whole.
inline constexpr std::size_t kMaxLastRunReportBytes = 16 * 1024 * 1024;

// The Puppet agent's last-run summary, read from YAML and sent as JSON.
struct PuppetLastRunReport {
  std::string Time;                         // "time"
  std::string Status;                       // "status"
  bool TransactionCompleted = false;        // "transaction_completed"
  bool IsLastRunYamlFileNotPresent = true;  // "is_last_run_yaml_file_not_present", JSON only
};

// Fills the report from the first YAML document of `text`: the keys "time", "status" and
// "transaction_completed" of its top-level mapping (a tag on the mapping is accepted, other keys
// are ignored). Text fields take a scalar's literal text, null leaves a field unchanged. A
// repeated key, a value of the wrong kind, a syntax error or text that is not valid UTF-8 is an
// error.
platform::Status ParseLastRunReportYAML(std::string_view text, PuppetLastRunReport& report);

// The report as compact JSON, keys in field order.
std::string MarshalLastRunReport(const PuppetLastRunReport& report);

// The JSON body of the report file at `path`: the defaults when the file does not exist. A file
// larger than kMaxLastRunReportBytes is a read failure. Failures are logged and returned.
std::expected<std::string, platform::Error> readPuppetLastRunReport(const std::string& path);

}  // namespace tavrin
