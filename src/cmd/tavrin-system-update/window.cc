#include "cmd/tavrin-system-update/window.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "helper/logger/logger.h"
#include "helper/response.h"
#include "platform/utf8.h"

namespace cmd {
namespace {

// Compares a JSON key with a field name ignoring letter case, as simple case folding does for the
// letters these names use (ASCII, and U+017F, a long s, which folds to "s").
bool EqualFold(std::string_view key, std::string_view field) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    platform::Rune r = platform::DecodeRune(key, i);
    char32_t c = r.code;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x17F) c = 's';
    if (!r.valid || c != static_cast<unsigned char>(field[j])) return false;
    i += r.width;
    ++j;
  }
  return i == key.size() && j == field.size();
}

// Picks the field a key fills: the exact name first, else a name equal but for letter case.
int MatchField(std::string_view key, const std::vector<std::string_view>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key == fields[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (EqualFold(key, fields[i])) return static_cast<int>(i);
  }
  return -1;
}

// Reads the window reply in document order, so that repeated keys resolve as they appear.
class WindowReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  ServiceWindow window;
  std::string typeError;  // set when a value has the wrong type
  std::string syntaxError;

  bool null() override { return Value(Kind::kNull); }
  bool boolean(bool v) override {
    bool_ = v;
    return Value(Kind::kBool);
  }
  bool number_integer(number_integer_t) override { return Value(Kind::kOther, "number"); }
  bool number_unsigned(number_unsigned_t) override { return Value(Kind::kOther, "number"); }
  bool number_float(number_float_t, const string_t&) override {
    return Value(Kind::kOther, "number");
  }
  bool string(string_t& v) override {
    string_ = v;
    return Value(Kind::kString);
  }
  bool binary(binary_t&) override { return Value(Kind::kOther, "binary"); }

  bool start_object(std::size_t) override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (level_ == Level::kTop) {
      level_ = Level::kEnvelope;
    } else if (level_ == Level::kEnvelope && field_ == kData) {
      level_ = Level::kData;
    } else {
      if (field_ >= 0) TypeError("object");
      skipDepth_ = 1;  // an unknown key's value, or a value of the wrong type
    }
    field_ = -1;
    return true;
  }
  bool end_object() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    level_ = level_ == Level::kData ? Level::kEnvelope : Level::kDone;
    field_ = -1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (level_ == Level::kTop || field_ >= 0) TypeError("array");
    skipDepth_ = 1;
    field_ = -1;
    return true;
  }
  bool end_array() override {
    --skipDepth_;
    return true;
  }
  bool key(string_t& k) override {
    if (skipDepth_ > 0) return true;
    if (level_ == Level::kEnvelope) {
      field_ = MatchField(k, {"data"}) == 0 ? kData : -1;
    } else {
      int f = MatchField(k, {"is_window_open", "window_type", "timezone"});
      field_ = f < 0 ? -1 : kIsWindowOpen + f;
    }
    fieldName_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError = ex.what();
    return false;
  }

 private:
  enum class Kind { kNull, kBool, kString, kOther };
  enum class Level { kTop, kEnvelope, kData, kDone };
  static constexpr int kData = 0, kIsWindowOpen = 1, kWindowType = 2, kTimezone = 3;

  bool Value(Kind kind, const char* typeName = nullptr) {
    if (skipDepth_ > 0) return true;
    int field = field_;
    field_ = -1;
    if (kind == Kind::kNull) return true;  // leaves the field as it is
    if (level_ == Level::kTop) {
      TypeError(Name(kind, typeName));
      return true;
    }
    switch (field) {
      case kIsWindowOpen:
        if (kind == Kind::kBool) {
          window.IsWindowOpen = bool_;
        } else {
          TypeError(Name(kind, typeName));
        }
        break;
      case kWindowType:
      case kTimezone:
        if (kind == Kind::kString) {
          (field == kWindowType ? window.WindowType : window.Timezone) = string_;
        } else {
          TypeError(Name(kind, typeName));
        }
        break;
      case kData:
        TypeError(Name(kind, typeName));
        break;
      default:
        break;  // a key that fills no field
    }
    return true;
  }
  static const char* Name(Kind kind, const char* typeName) {
    if (typeName != nullptr) return typeName;
    return kind == Kind::kBool ? "bool" : "string";
  }
  void TypeError(const char* got) {
    if (!typeError.empty()) return;
    std::string where = level_ == Level::kTop ? std::string("reply") : "\"" + fieldName_ + "\"";
    typeError = std::string("cannot decode ") + got + " into " + where;
  }

  Level level_ = Level::kTop;
  int field_ = -1;
  int skipDepth_ = 0;
  bool bool_ = false;
  std::string string_;
  std::string fieldName_;
};

}  // namespace

std::expected<ServiceWindow, platform::Error> GetServiceWindowDetails(std::string_view body) {
  WindowReader reader;
  bool ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
  std::string failure;
  if (!ok || !reader.syntaxError.empty()) {
    failure = reader.syntaxError.empty() ? "invalid JSON" : reader.syntaxError;
  } else if (!reader.typeError.empty()) {
    failure = reader.typeError;
  }
  if (!failure.empty()) {
    platform::Error err(failure);
    logger::Error("failed to parse service window JSON", {{"error", err}});
    return std::unexpected(err);
  }
  return reader.window;
}

std::expected<ServiceWindow, platform::Error> GetServiceWindowStatus(tavrin::TavrinClient& client) {
  auto response = client.FetchServiceWindowStatus();
  if (!response) {
    logger::Error("unexpected error fetching service window url", {{"error", response.error()}});
    return std::unexpected(response.error());
  }
  helper::ParsedResponse parsed = helper::ParseResponse(*response);
  if (parsed.error) {
    logger::Error("unexpected error reading response body", {{"error", *parsed.error}});
    return std::unexpected(*parsed.error);
  }
  if (parsed.statusCode == 200) {
    auto window = GetServiceWindowDetails(*parsed.body);
    if (!window) {
      logger::Error("unable to determine the service window", {{"error", window.error()}});
    }
    return window;
  }
  logger::Error("unexpected", {{"status_code", parsed.statusCode}, {"response", *parsed.body}});
  return std::unexpected(platform::Error("unexpected non-200 HTTP status code received: " +
                                         std::to_string(parsed.statusCode)));
}

std::expected<tavrin::Response, platform::Error> closeWindow(tavrin::TavrinClient& client,
                                                             const std::string& windowType,
                                                             const std::string& timezone) {
  auto response = client.CloseServiceWindow(windowType, timezone);
  if (!response) logger::Error("failed to close service window", {{"error", response.error()}});
  return response;
}

platform::Status CloseServiceWindow(tavrin::TavrinClient& client, const std::string& windowType,
                                    const std::string& timezone) {
  auto response = closeWindow(client, windowType, timezone);
  if (!response) {
    logger::Error("closing service window failed", {{"error", response.error()}});
    return response.error();
  }
  const int status = response->StatusCode;
  if (std::find(closeWindowSuccessStatuses.begin(), closeWindowSuccessStatuses.end(), status) !=
      closeWindowSuccessStatuses.end()) {
    return std::nullopt;  // the body is not looked at
  }
  helper::ParsedResponse parsed = helper::ParseResponse(*response);
  if (parsed.error) {
    logger::Error("failed to read response body", {{"error", *parsed.error}});
    return parsed.error;
  }
  logger::Error("closing service window failed",
                {{"status_code", status}, {"response", *parsed.body}});
  return platform::Error("incorrect response code received from API: " + std::to_string(status));
}

}  // namespace cmd
