#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

// Reading the lines of a tool's output or a small file.
namespace platform {

// The lines of a text, each without its line break, a last one without a line break included; an
// empty text has none, and a final line break starts no empty line:
//   for (std::string_view line : LinesOf(text)) ...
class LinesOf {
 public:
  explicit LinesOf(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    explicit iterator(std::string_view rest) : rest_(rest) { Take(); }
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      Take();
      return *this;
    }
    void operator++(int) { Take(); }
    bool operator==(const iterator& other) const {
      return done_ == other.done_ && (done_ || rest_.data() == other.rest_.data());
    }

   private:
    void Take() {
      if (rest_.empty()) {
        done_ = true;
        return;
      }
      done_ = false;
      std::size_t end = rest_.find('\n');
      line_ = rest_.substr(0, end);
      rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    }
    std::string_view rest_;
    std::string_view line_;
    bool done_ = true;
  };

  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};

// `line` without the blanks (spaces and tabs) before it and the blanks and carriage return after
// it.
inline std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace platform
