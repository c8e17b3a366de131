/*
 * Decodes one JSON text into the variables that an Object describes by field name, kind and target
 * address. Prepare first rewrites what the parser would refuse but this code tolerates: lone
 * surrogate escapes, malformed UTF-8 in strings and numbers too large for a double. The parser
 * then drives Reader, which writes matching values straight to their targets and skips the rest.
 * Both count the numbers in the same order, so a message can quote a replaced number as it was
 * written.
 */
#include "platform/json/decode.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace json {
namespace {

// Compares a key with a field name ignoring letter case, as simple case folding does for ASCII and
// for the two letters outside it that fold into ASCII (U+017F to "s", U+212A to "k").
bool EqualFold(std::string_view key, std::string_view name) {
  auto lower = [](char32_t c) -> char32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c == 0x17F) return 's';
    if (c == 0x212A) return 'k';
    return c;
  };
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    // An invalid sequence never matches. The key advances by a character's width and the name by
    // one byte, so the two-byte U+017F pairs with a single "s".
    platform::Rune r = platform::DecodeRune(key, i);
    if (!r.valid || lower(r.code) != lower(static_cast<unsigned char>(name[j]))) return false;
    i += r.width;
    ++j;
  }
  // Both must be used up, or "id" would match "idle".
  return i == key.size() && j == name.size();
}

// An exact name wins over a folded one wherever it is listed, hence two passes: with fields "ID"
// and "id", the key "id" takes the second. Null means an unknown key. The result points into
// `object.fields`, which must stay in place while it is used.
const Field* Match(const Object& object, std::string_view key) {
  for (const Field& f : object.fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : object.fields) {
    if (EqualFold(key, f.name)) return &f;
  }
  return nullptr;
}

// A JSON number token as the grammar has it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberToken(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: in "01" nothing below takes the "1", so the final length test
  // fails.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Whether the parser refuses the number as too large for a double, as it reads it: through strtod
// with the decimal point of the current locale.
bool Overflows(std::string_view token) {
  std::string copy(token);
  for (char& c : copy) {
    if (c == '.') c = *std::localeconv()->decimal_point;
  }
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// Value of the four hex digits at `i`, or -1 when the text ends too early or another character is
// among them: "00e9" gives 233.
int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The tolerant text, and the own text of each number written there in another form, by its place
// among the text's numbers (for messages).
struct Prepared {
  std::string text;
  std::map<std::size_t, std::string> numbers;
};

// Nothing when the text can be parsed as it is.
std::optional<Prepared> Prepare(std::string_view text) {
  Prepared p;
  std::string& out = p.text;
  bool changed = false;
  std::size_t number = 0;
  auto numberChar = [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < text.size() && text[i] != '"') {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '\\') {
          int unit = i + 1 < text.size() && text[i + 1] == 'u' ? Hex4(text, i + 2) : -1;
          if (unit >= 0xD800 && unit <= 0xDFFF) {
            bool next = unit <= 0xDBFF && i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u";
            int low = next ? Hex4(text, i + 8) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              out.append(text.substr(i, 12));
              i += 12;
            } else {
              out += "\\ufffd";
              i += 6;
              changed = true;
            }
          } else {
            // Taking the escaped character along keeps an escaped quote from ending the string
            // here.
            out.append(text.substr(i, 2));
            i = std::min(i + 2, text.size());  // a backslash may end the text
          }
        } else if (b < 0x80) {
          out += text[i++];
        } else {
          platform::Rune r = platform::DecodeRune(text, i);
          if (r.valid) {
            out.append(text.substr(i, r.width));
          } else {
            platform::AppendRune(out, 0xFFFD);
            changed = true;
          }
          i += r.width;
        }
      }
      if (i < text.size()) out += text[i++];
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && numberChar(text[end])) ++end;
      std::string_view token = text.substr(i, end - i);
      // The grammar test comes first because strtod accepts a valid beginning: "1e999+" would
      // otherwise be replaced by a valid number, hiding the syntax error.
      if (IsNumberToken(token) && Overflows(token)) {
        p.numbers.emplace(number, token);
        // A zero of the same length: "1e999" becomes "0e000". The exponent makes the parser report
        // it through number_float, which looks up the own text.
        out += "0e";
        out.append(token.size() - 2, '0');
        changed = true;
      } else {
        out.append(token);
      }
      // Counts unchanged tokens too, as Reader does.
      ++number;
      i = end;
    } else if (c == '\0') {
      break;  // the parser's end of input, whatever follows
    } else {
      out += c;
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  // After a stop at a NUL the rest is carried over as it is, NUL included; otherwise nothing is
  // left to add.
  out.append(text.substr(i));
  return p;
}

// While `skip_` is zero, a value is either the top one or belongs to the key just read, since
// arrays are skipped whole. Both constructor arguments are held by reference and must outlive the
// parse.
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `numbers`: the own texts of numbers the parser is given in another form, by their place.
  Reader(const Object& root, const std::map<std::size_t, std::string>& numbers)
      : root_(root), numbers_(numbers) {}

  std::string typeError;
  std::string syntaxError;

  bool null() override { return Scalar(nullptr, "null"); }
  bool boolean(bool v) override { return Scalar(&v, "bool"); }
  bool number_integer(number_integer_t v) override {
    // Counted before Int can return early, since numbers inside skipped values hold a place too.
    ++number_;
    std::int64_t n = v;
    return Int(&n, "number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    ++number_;
    // 9223372036854775807 still fits; one more is passed on as null, a type error if the field is
    // known.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Int(nullptr, "number " + std::to_string(v));
    }
    std::int64_t n = static_cast<std::int64_t>(v);
    return Int(&n, "number");
  }
  bool number_float(number_float_t, const string_t& text) override {
    auto own = numbers_.find(number_++);
    return Int(nullptr, "number " + (own != numbers_.end() ? own->second : text));
  }
  bool string(string_t& v) override { return Scalar(&v, "string"); }
  bool binary(binary_t&) override { return Scalar(nullptr, "binary"); }

  bool start_object(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Field* f = TakeField();
    if (stack_.empty() && atTop_) {
      atTop_ = false;
      stack_.push_back(&root_);
    } else if (f != nullptr && f->kind == Field::Kind::kObject) {
      stack_.push_back(&f->object);
    } else {
      // An unknown key's object is passed over silently. The count starts at 1 for the object
      // itself, so its own end brings it back to zero.
      if (f != nullptr) TypeError("object", f->name);
      skip_ = 1;
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Field* f = TakeField();
    if (atTop_) {
      atTop_ = false;
      TypeError("array", "");
    } else if (f != nullptr) {
      TypeError("array", f->name);
    }
    skip_ = 1;
    return true;
  }
  bool end_array() override {
    // Needs no test: start_array leaves `skip_` above zero on every path.
    --skip_;
    return true;
  }
  bool key(string_t& k) override {
    // Inside a skipped value the stack still ends at the enclosing object, whose fields a nested
    // key must not match; under a top-level array it is empty.
    if (skip_ == 0) field_ = Match(*stack_.back(), k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntaxError = ex.what();
    return false;
  }

 private:
  const Field* TakeField() {
    const Field* f = field_;
    field_ = nullptr;
    return f;
  }

  // `type` tells what `value` points to, so each cast below must follow its type test.
  bool Scalar(void* value, const std::string& type) {
    if (skip_ > 0) return true;
    const Field* f = TakeField();
    if (atTop_) {
      atTop_ = false;
      if (value != nullptr || type != "null") TypeError(type, "");
      return true;
    }
    // Null leaves the target as it was, whatever the field's kind.
    if (f == nullptr || type == "null") return true;
    switch (f->kind) {
      case Field::Kind::kBool:
        if (type != "bool") return TypeError(type, f->name);
        *static_cast<bool*>(f->target) = *static_cast<bool*>(value);
        return true;
      case Field::Kind::kString:
        if (type != "string") return TypeError(type, f->name);
        *static_cast<std::string*>(f->target) = *static_cast<std::string*>(value);
        return true;
      case Field::Kind::kOptionalString:
        if (type != "string") return TypeError(type, f->name);
        *static_cast<std::optional<std::string>*>(f->target) = *static_cast<std::string*>(value);
        return true;
      default:
        return TypeError(type, f->name);
    }
  }

  // A null `value` means a number that cannot be stored as an int64; `type` then carries its text
  // for the message.
  bool Int(std::int64_t* value, const std::string& type) {
    if (skip_ > 0) return true;
    if (atTop_) {
      atTop_ = false;
      return TypeError("number", "");
    }
    const Field* f = TakeField();
    if (f == nullptr) return true;
    if (f->kind != Field::Kind::kInt64 || value == nullptr) return TypeError(type, f->name);
    *static_cast<std::int64_t*>(f->target) = *value;
    return true;
  }

  bool TypeError(const std::string& got, const std::string& field) {
    if (typeError.empty()) {
      typeError = "cannot decode " + got + " into " +
                  (field.empty() ? std::string("the reply") : "\"" + field + "\"");
    }
    return true;  // keep reading: a syntax error later in the text still takes precedence
  }

  const Object& root_;
  const std::map<std::size_t, std::string>& numbers_;
  std::size_t number_ = 0;  // numbers read so far
  std::vector<const Object*> stack_;
  // The match for the last key, null if unknown or once its value has begun.
  const Field* field_ = nullptr;
  // Open containers in the value being skipped, itself included: 2 inside the inner array of
  // [[1]].
  int skip_ = 0;
  bool atTop_ = true;
};

}  // namespace

// The numbers' own texts are dropped here, so "1e999" comes back as "0e000".
std::string Tolerant(std::string_view text) {
  std::optional<Prepared> prepared = Prepare(text);
  return prepared ? std::move(prepared->text) : std::string(text);
}

// An error does not mean untouched targets: fields read before it have already been written. A
// repeated key overwrites the earlier value.
platform::Status Decode(std::string_view text, const Object& root, Trailing trailing) {
  // Must live until the parse ends: the parser reads its text and `reader` refers to its map.
  std::optional<Prepared> prepared = Prepare(text);
  static const std::map<std::size_t, std::string> kNone;
  Reader reader(root, prepared ? prepared->numbers : kNone);
  bool ok = nlohmann::json::sax_parse(prepared ? std::string_view(prepared->text) : text, &reader,
                                      nlohmann::json::input_format_t::json,
                                      trailing == Trailing::kReject);
  if (!ok || !reader.syntaxError.empty()) {
    return platform::Error(reader.syntaxError.empty() ? "invalid JSON" : reader.syntaxError);
  }
  if (!reader.typeError.empty()) return platform::Error(reader.typeError);
  return std::nullopt;
}

}  // namespace json
