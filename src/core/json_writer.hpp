// Writing JSON straight into a text, without building values: objects and
// arrays with their commas, compact or pretty, texts escaped as json::dump_to
// escapes them. Records described by a layout (json_layout.hpp) are written
// through this.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"

namespace json {

/// Appends objects and arrays to a text, in the compact layout (no white
/// space) or the pretty one (two spaces a level, ": " after keys, empty
/// containers as "{}" and "[]"). At most 64 containers are open at once.
class Writer {
 public:
  enum class Style { Compact, Pretty };

  /// A writer appending to `out`; pretty lines are indented as if `level`
  /// containers were already open.
  explicit Writer(std::string& out, Style style = Style::Compact, int level = 0)
      : out_(out), pretty_(style == Style::Pretty), level_(level) {}

  /// The text written to, for values written by other means.
  std::string& out() { return out_; }

  /// Opens an object; close it with close_object().
  void open_object() { open('{'); }
  void close_object() { close('}'); }
  /// Opens an array; close it with close_array().
  void open_array() { open('['); }
  void close_array() { close(']'); }

  /// Starts the next element of the open array.
  void item() {
    if (!(empty_ & top())) out_ += ',';
    empty_ &= ~top();
    if (pretty_) newline();
  }
  /// Starts the member `k` of the open object; a value must follow.
  void key(std::string_view k) {
    item();
    put_string(out_, k);
    out_ += pretty_ ? ": " : ":";
  }

  // Values, written where a value is due.
  void text(std::string_view s) { put_string(out_, s); }
  void count(std::uint64_t n) {
    const fmt::format_int digits(n);
    out_.append(digits.data(), digits.size());
  }
  void flag(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }
  /// A value, compact (in the pretty layout too).
  void value(const Value& v) { dump_to(out_, v); }
  /// An array of texts.
  void texts(const std::vector<std::string>& list) {
    open_array();
    for (const std::string& s : list) item(), text(s);
    close_array();
  }

  // Members, each a key and its value.
  void text_at(std::string_view k, std::string_view s) { key(k), text(s); }
  /// The member only when `s` holds a text.
  void optional_at(std::string_view k, const std::optional<std::string>& s) {
    if (s) text_at(k, *s);
  }
  void count_at(std::string_view k, std::uint64_t n) { key(k), count(n); }
  void flag_at(std::string_view k, bool b) { key(k), flag(b); }
  void texts_at(std::string_view k, const std::vector<std::string>& list) { key(k), texts(list); }

 private:
  std::uint64_t top() const { return std::uint64_t{1} << (depth_ - 1); }
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    empty_ |= top();
    ++level_;
  }
  void close(char bracket) {
    --level_;
    const bool was_empty = empty_ & top();
    empty_ &= ~top();
    --depth_;
    if (!was_empty && pretty_) newline();
    out_ += bracket;
  }
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(2 * std::max(level_, 0)), ' ');
  }

  std::string& out_;
  bool pretty_;
  int level_;
  int depth_ = 0;
  std::uint64_t empty_ = 0;  // bit d - 1: the container open at depth d has no entry yet
};

}  // namespace json
