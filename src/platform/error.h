#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// An error value: a text and, when it wraps another error, that cause. Wrapping with a prefix gives
// the text "prefix: cause", and the cause stays reachable through Cause().
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Builds "prefix: <cause text>" and keeps the cause.
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Text() const { return text_; }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has exactly the given text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->text_ == text) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// The result of an operation that yields nothing: no value means success.
using Status = std::optional<Error>;

}  // namespace platform
