// The last-run report. Whatever the text, reading it gives the report or an error, twice the same;
// a report that was read is written as one line of valid JSON with the four members in order,
// whose texts read back as the valid UTF-8 form of the YAML scalars.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_util.h"
#include "pkg/tavrin/report.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  tavrin::PuppetLastRunReport report;
  report.IsLastRunYamlFileNotPresent = false;
  auto err = tavrin::ParseLastRunReportYAML(text, report);

  tavrin::PuppetLastRunReport second;
  second.IsLastRunYamlFileNotPresent = false;
  auto err2 = tavrin::ParseLastRunReportYAML(text, second);
  FUZZ_CHECK(err.has_value() == err2.has_value(), text);
  if (err) {
    FUZZ_CHECK(!err->Text().empty(), text);
    FUZZ_CHECK(err->Text() == err2->Text(), err->Text());
    return 0;
  }
  FUZZ_CHECK(report.Time == second.Time && report.Status == second.Status &&
                 report.TransactionCompleted == second.TransactionCompleted,
             text);

  std::string out = tavrin::MarshalLastRunReport(report);
  FUZZ_CHECK(out.find('\n') == std::string::npos, out);
  FUZZ_CHECK(fuzzutil::IsValidUTF8(out), out);
  auto parsed = nlohmann::ordered_json::parse(out, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object() && parsed.size() == 4, out);
  auto it = parsed.begin();
  FUZZ_CHECK(it.key() == "time" && *it == platform::ToValidUTF8(report.Time), out);
  ++it;
  FUZZ_CHECK(it.key() == "status" && *it == platform::ToValidUTF8(report.Status), out);
  ++it;
  FUZZ_CHECK(it.key() == "transaction_completed" && *it == report.TransactionCompleted, out);
  ++it;
  FUZZ_CHECK(it.key() == "is_last_run_yaml_file_not_present" && *it == false, out);
  return 0;
}
