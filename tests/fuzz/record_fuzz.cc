// The log record writer. Arbitrary bytes in every text of a record (time, source, message,
// attribute keys and values) always give exactly one line holding one valid JSON object, whose
// members are the record's in order, each text read back as the valid UTF-8 form of what was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "helper/logger/record.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const logger::Level levels[] = {logger::Level::kDebug, logger::Level::kInfo, logger::Level::kWarn,
                                  logger::Level::kError};
  logger::Level level = in.PickValueInArray(levels);
  std::string time = in.ConsumeRandomLengthString(64);
  logger::Source source;
  source.function = in.ConsumeRandomLengthString(64);
  source.file = in.ConsumeRandomLengthString(64);
  source.line = in.ConsumeIntegral<unsigned>();
  std::string msg = in.ConsumeRandomLengthString(256);
  std::vector<logger::Attr> attrs;
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    std::string key = in.ConsumeRandomLengthString(32);
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        attrs.emplace_back(key, in.ConsumeRandomLengthString(256));
        break;
      case 1:
        attrs.emplace_back(key, in.ConsumeIntegral<std::int64_t>());
        break;
      default:
        attrs.emplace_back(key, nullptr);
        break;
    }
  }

  std::string line = logger::FormatRecord(time, level, source, msg, attrs);
  FUZZ_CHECK(!line.empty() && line.back() == '\n', line);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
  FUZZ_CHECK(fuzzutil::IsValidUTF8(line), line);
  std::string_view body(line.data(), line.size() - 1);
  FUZZ_CHECK(nlohmann::json::accept(body), line);

  // Members in order. Keys that repeat cannot be told apart by a JSON reader, so the order and
  // values are compared only when every key is distinct.
  std::vector<std::pair<std::string, nlohmann::json>> expected;
  expected.emplace_back("time", platform::ToValidUTF8(time));
  expected.emplace_back("level", std::string(logger::LevelName(level)));
  if (!source.function.empty() || !source.file.empty() || source.line != 0) {
    nlohmann::ordered_json src = nlohmann::ordered_json::object();
    if (!source.function.empty()) src["function"] = platform::ToValidUTF8(source.function);
    if (!source.file.empty()) src["file"] = platform::ToValidUTF8(source.file);
    if (source.line != 0) src["line"] = source.line;
    expected.emplace_back("source", nlohmann::json::parse(src.dump()));
  }
  expected.emplace_back("msg", platform::ToValidUTF8(msg));
  for (const auto& a : attrs) {
    nlohmann::json v;
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      v = platform::ToValidUTF8(*s);
    } else if (const auto* n = std::get_if<std::int64_t>(&a.value)) {
      v = *n;
    }
    expected.emplace_back(platform::ToValidUTF8(a.key), v);
  }
  std::set<std::string> keys;
  for (const auto& [k, v] : expected) keys.insert(k);
  if (keys.size() != expected.size()) return 0;

  auto parsed = nlohmann::ordered_json::parse(body);
  FUZZ_CHECK(parsed.is_object() && parsed.size() == expected.size(), line);
  size_t i = 0;
  for (auto it = parsed.begin(); it != parsed.end(); ++it, ++i) {
    FUZZ_CHECK(it.key() == expected[i].first, line);
    FUZZ_CHECK(nlohmann::json::parse(it.value().dump()) == expected[i].second, line);
  }
  return 0;
}
