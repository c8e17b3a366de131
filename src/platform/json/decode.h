#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace json {

// Where a decoded value goes. A field is filled from the object member whose key equals its name,
// or, when no key of the object equals it exactly, whose key equals it but for letter case.
struct Field;

// A JSON object whose members fill the given fields; other members are skipped whatever they hold.
struct Object {
  std::vector<Field> fields;
};

struct Field {
  enum class Kind { kBool, kString, kOptionalString, kInt64, kObject };

  static Field Bool(std::string name, bool* target) { return {std::move(name), Kind::kBool, target}; }
  static Field String(std::string name, std::string* target) {
    return {std::move(name), Kind::kString, target};
  }
  // A string that stays unset when the member is missing or null.
  static Field OptionalString(std::string name, std::optional<std::string>* target) {
    return {std::move(name), Kind::kOptionalString, target};
  }
  static Field Int64(std::string name, std::int64_t* target) {
    return {std::move(name), Kind::kInt64, target};
  }
  static Field Nested(std::string name, Object object) {
    Field f{std::move(name), Kind::kObject, nullptr};
    f.object = std::move(object);
    return f;
  }

  std::string name;
  Kind kind;
  void* target;
  Object object = {};
};

enum class Trailing {
  kReject,  // the text must be exactly one JSON value, with white space around it
  kIgnore,  // the first JSON value is decoded and whatever follows it is not looked at
};

// `text` with what a strict JSON parser refuses in valid JSON put in a form it takes: a number too
// large for a double becomes zero written at the same length ("1e999" as "0e000"), and in strings
// every byte that is not part of valid UTF-8, and every \u escape of a surrogate that is not half of
// a pair, becomes U+FFFD. The rest is kept as it is, and so is everything from a NUL byte outside a
// string on, which the parser takes for the end of the text.
std::string Tolerant(std::string_view text);

// Decodes a JSON value into the fields of `root`, in document order: a repeated key fills its field
// again, so the last one wins; null leaves a field as it was; a value of the wrong type (a number
// that is not a 64-bit integer for an integer field included) fails the whole decode. The top-level
// value must be an object or null. The text is read as Tolerant gives it, and a type error names a
// number as the text writes it.
platform::Status Decode(std::string_view text, const Object& root, Trailing trailing);

}  // namespace json
