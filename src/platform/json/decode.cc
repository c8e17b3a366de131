/*
 * Fills the caller's variables straight from nlohmann's SAX events, without building a document
 * tree. Decode runs the parser over a Reader, where key looks up the field for the coming value
 * and that value's event takes the field and writes its target or records a type error. Unknown
 * members and values of the wrong shape are passed over by counting nesting depth in skip_.
 * Targets are written as values arrive, so a Decode that fails may already have changed some of
 * them.
 */
#include "platform/json/decode.h"

#include <limits>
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
    platform::Rune r = platform::DecodeRune(key, i);
    // The key advances by whole runes and the name by single bytes: U+017F takes two bytes of the
    // key against one "s" of the name.
    if (!r.valid || lower(r.code) != lower(static_cast<unsigned char>(name[j]))) return false;
    i += r.width;
    ++j;
  }
  // Both must be used up, or the key "na" would match the name "name".
  return i == key.size() && j == name.size();
}

const Field* Match(const Object& object, std::string_view key) {
  // Exact names are tried over the whole list first: with fields "N" and "n", the key "n" reaches
  // the second.
  for (const Field& f : object.fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : object.fields) {
    if (EqualFold(key, f.name)) return &f;
  }
  return nullptr;
}

// Handlers return true, which keeps the parser going, even after a type error; only parse_error
// stops it. The Reader keeps pointers into the root Object, so that must outlive it unchanged.
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Reader(const Object& root) : root_(root) {}

  std::string typeError;
  std::string syntaxError;

  bool null() override { return Scalar(nullptr, "null"); }
  bool boolean(bool v) override { return Scalar(&v, "bool"); }
  bool number_integer(number_integer_t v) override {
    std::int64_t n = v;
    return Int(&n, "number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports non-negative integers here. 9223372036854775808 is one past the largest
    // int64, and the null pointer makes Int record a type error instead of letting the cast wrap.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Int(nullptr, "number " + std::to_string(v));
    }
    std::int64_t n = static_cast<std::int64_t>(v);
    return Int(&n, "number");
  }
  bool number_float(number_float_t, const string_t& text) override {
    // Refused even when the value is whole, as with 3.0 or 1e2; the message quotes the number as
    // it was written.
    return Int(nullptr, "number " + text);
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
      if (f != nullptr) TypeError("object", f->name);
      // Counts this object itself. For an unknown member holding {"y":{}}, skip_ goes 1, 2, 1, 0,
      // and reading resumes after it.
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
    // No field kind takes an array, so its contents are skipped whether or not an error was
    // recorded.
    skip_ = 1;
    return true;
  }
  bool end_array() override {
    // Needs no test for zero, since start_array leaves skip_ above zero.
    --skip_;
    return true;
  }
  bool key(string_t& k) override {
    // With skip_ at 0 a key can only come from an object that start_object pushed, so the stack is
    // not empty here.
    if (skip_ == 0) field_ = Match(*stack_.back(), k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError = ex.what();
    return false;
  }

 private:
  const Field* TakeField() {
    const Field* f = field_;
    // Cleared so that a field serves one value only.
    field_ = nullptr;
    return f;
  }

  // `type` says what `value` points to, so each case must check it before the cast.
  bool Scalar(void* value, const std::string& type) {
    if (skip_ > 0) return true;
    const Field* f = TakeField();
    if (atTop_) {
      atTop_ = false;
      // A top-level null is accepted and changes nothing; other scalars there are errors.
      if (value != nullptr || type != "null") TypeError(type, "");
      return true;
    }
    // Null returns before the target is touched, so {"s":"a","s":null} leaves "a".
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

  // A null `value` stands for a number that is no int64, and fails for a field of any kind.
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
    // The first type error is kept; later ones do not replace it.
    if (typeError.empty()) {
      typeError = "cannot decode " + got + " into " +
                  (field.empty() ? std::string("the reply") : "\"" + field + "\"");
    }
    return true;  // keep reading: a syntax error later in the text still takes precedence
  }

  const Object& root_;
  // The objects being read, innermost last; skipped ones are not pushed.
  std::vector<const Object*> stack_;
  // The match for the latest key, or null when it is unknown or already taken.
  const Field* field_ = nullptr;
  // How many skipped objects and arrays are open; at 0, values are decoded.
  int skip_ = 0;
  bool atTop_ = true;
};

}  // namespace

platform::Status Decode(std::string_view text, const Object& root, Trailing trailing) {
  Reader reader(root);
  // The last argument makes the parser insist on the end of the text. Without it, {"N":7}{"N":8}
  // stops after the first object and gives 7.
  bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                      trailing == Trailing::kReject);
  if (!ok || !reader.syntaxError.empty()) {
    return platform::Error(reader.syntaxError.empty() ? "invalid JSON" : reader.syntaxError);
  }
  if (!reader.typeError.empty()) return platform::Error(reader.typeError);
  return std::nullopt;
}

}  // namespace json
