// The JSON replies: the service window ({"data": {"is_window_open", "window_type", "timezone"}},
// exactly one value) and the security exporter's two forms (the first value of the text), decoded
// with the same field sets the program uses. Checked against a plain reading of the tolerant form
// of the text with the JSON library's document reader, wherever no object repeats a key (repeated
// keys are decoded in document order, which a document reader does not keep); a text decoded whole
// must also decode the same when trailing text is allowed. A text that the document reader takes
// as it is has itself as its tolerant form.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "platform/json/decode.h"

namespace {

using Json = nlohmann::json;

struct Window {
  bool open = false;
  std::string type, timezone;
  bool operator==(const Window&) const = default;
};
struct Count {
  std::int64_t total = 0;
  bool kernel = false;
  bool operator==(const Count&) const = default;
};
struct CommandError {
  std::string output;
  std::optional<std::string> error;
  bool operator==(const CommandError&) const = default;
};

// The fields as the window step and the exporter client declare them.
std::optional<Window> DecodeWindow(std::string_view text, ::json::Trailing trailing) {
  Window w;
  ::json::Object envelope{{::json::Field::Nested(
      "data", ::json::Object{{::json::Field::Bool("is_window_open", &w.open),
                              ::json::Field::String("window_type", &w.type),
                              ::json::Field::String("timezone", &w.timezone)}})}};
  if (::json::Decode(text, envelope, trailing)) return std::nullopt;
  return w;
}
std::optional<Count> DecodeCount(std::string_view text, ::json::Trailing trailing) {
  Count c;
  ::json::Object fields{{::json::Field::Int64("total_number_of_packages_with_update", &c.total),
                         ::json::Field::Bool("has_kernel_update", &c.kernel)}};
  if (::json::Decode(text, fields, trailing)) return std::nullopt;
  return c;
}
std::optional<CommandError> DecodeCommandError(std::string_view text, ::json::Trailing trailing) {
  CommandError e;
  ::json::Object fields{{::json::Field::String("output", &e.output),
                         ::json::Field::OptionalString("error", &e.error)}};
  if (::json::Decode(text, fields, trailing)) return std::nullopt;
  return e;
}

// Letter case folded as the decoder compares keys: ASCII, and the long s and the Kelvin sign.
std::string Fold(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else if (key[i] >= 'A' && key[i] <= 'Z') {
      out += static_cast<char>(key[i] - 'A' + 'a');
    } else {
      out += key[i];
    }
  }
  return out;
}

// The text read as one JSON document, and whether some object in it repeats a key up to case.
struct Document {
  Json value;
  bool repeatedKeys = false;
};
std::optional<Document> ReadDocument(std::string_view text) {
  Document doc;
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (event == Json::parse_event_t::key) {
      if (!keys.back().insert(Fold(parsed.get<std::string>())).second) doc.repeatedKeys = true;
    }
    return true;
  };
  doc.value = Json::parse(text, callback, /*allow_exceptions=*/false);
  if (doc.value.is_discarded()) return std::nullopt;
  return doc;
}

// The member that fills the field `name`: the exact key, else the one equal up to case.
const Json* Member(const Json& object, const std::string& name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (Fold(it.key()) == name) return &*it;
  }
  return nullptr;
}

// Reference readings; nothing for a type error.
template <typename T>
bool Take(const Json& object, const std::string& name, Json::value_t type, T& out) {
  const Json* m = Member(object, name);
  if (m == nullptr || m->is_null()) return true;
  if (m->type() != type) return false;
  out = m->get<T>();
  return true;
}

std::optional<Window> ReferenceWindow(const Json& v) {
  Window w;
  if (v.is_null()) return w;
  if (!v.is_object()) return std::nullopt;
  const Json* data = Member(v, "data");
  if (data == nullptr || data->is_null()) return w;
  if (!data->is_object()) return std::nullopt;
  bool ok = Take(*data, "is_window_open", Json::value_t::boolean, w.open);
  ok = Take(*data, "window_type", Json::value_t::string, w.type) && ok;
  ok = Take(*data, "timezone", Json::value_t::string, w.timezone) && ok;
  return ok ? std::optional(w) : std::nullopt;
}

std::optional<Count> ReferenceCount(const Json& v) {
  Count c;
  if (v.is_null()) return c;
  if (!v.is_object()) return std::nullopt;
  bool ok = Take(v, "has_kernel_update", Json::value_t::boolean, c.kernel);
  const Json* n = Member(v, "total_number_of_packages_with_update");
  if (n != nullptr && !n->is_null()) {
    if (n->is_number_integer() && !n->is_number_unsigned()) {
      c.total = n->get<std::int64_t>();
    } else if (n->is_number_unsigned() &&
               n->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      c.total = static_cast<std::int64_t>(n->get<std::uint64_t>());
    } else {
      ok = false;
    }
  }
  return ok ? std::optional(c) : std::nullopt;
}

std::optional<CommandError> ReferenceCommandError(const Json& v) {
  CommandError e;
  if (v.is_null()) return e;
  if (!v.is_object()) return std::nullopt;
  bool ok = Take(v, "output", Json::value_t::string, e.output);
  const Json* m = Member(v, "error");
  if (m != nullptr && !m->is_null()) {
    if (m->is_string()) {
      e.error = m->get<std::string>();
    } else {
      ok = false;
    }
  }
  return ok ? std::optional(e) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  auto window = DecodeWindow(text, ::json::Trailing::kReject);
  auto count = DecodeCount(text, ::json::Trailing::kIgnore);
  auto cmdErr = DecodeCommandError(text, ::json::Trailing::kIgnore);

  std::string tolerant = ::json::Tolerant(text);
  if (ReadDocument(text)) FUZZ_CHECK(tolerant == text, text);
  auto doc = ReadDocument(tolerant);
  if (!doc) {
    FUZZ_CHECK(!window.has_value(), text);  // not one JSON value: never a window
    return 0;
  }
  // One whole value: the same whether trailing text is allowed or not.
  FUZZ_CHECK(DecodeWindow(text, ::json::Trailing::kIgnore) == window, text);
  FUZZ_CHECK(DecodeCount(text, ::json::Trailing::kReject) == count, text);
  if (doc->repeatedKeys) return 0;
  FUZZ_CHECK(ReferenceWindow(doc->value) == window, text);
  FUZZ_CHECK(ReferenceCount(doc->value) == count, text);
  FUZZ_CHECK(ReferenceCommandError(doc->value) == cmdErr, text);
  return 0;
}
