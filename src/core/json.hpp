// The program's one JSON layer: the value type, the reader and the writers.
//
// Values are nlohmann ordered_json: objects keep their keys in the order they
// were read or built. Reading goes through RapidJSON's tokenizer, which is
// several times faster than nlohmann's own parser on the bulk path (event
// logs), and refuses nesting deeper than `max_depth` so that no input can
// exhaust the stack. Plain texts, as event lines are, can go through
// json::read_plain (json_plain.hpp) first, faster still.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"  // IWYU pragma: export

namespace json {

using Value = nlohmann::ordered_json;

/// Deepest nesting of arrays and objects that any reader accepts.
inline constexpr int max_depth = 127;

/// Receives the tokens of one JSON text in order. A method returns false to
/// stop the reading; it may set `error` to say why.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool b) = 0;
  virtual bool integer(std::int64_t i) = 0;
  virtual bool unsigned_integer(std::uint64_t u) = 0;
  virtual bool floating(double d) = 0;
  virtual bool string(std::string_view s) = 0;
  virtual bool key(std::string_view k) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;

  std::string error;
};

/// Reads one JSON text (RFC 8259; white space may surround it) token by token
/// into `handler`. Non-negative integers come as unsigned_integer, negative
/// ones as integer, numbers that are not 64-bit integers as floating (the
/// nearest double: an infinity beyond a double's range, 1e309). Fails
/// on malformed text (invalid UTF-8, a raw control character in a string and
/// an escaped lone surrogate among it), nesting deeper than `max_depth`, or
/// a handler that stops.
std::expected<void, std::string> read(std::string_view text, Handler& handler);

/// Builds a Value from tokens. A key that occurs twice in one object is kept
/// at the place of its first occurrence with the value of its last.
class Builder : public Handler {
 public:
  // Out of line: Frame is complete only in json.cpp.
  Builder();
  ~Builder() override;

  bool null() override;
  bool boolean(bool b) override;
  bool integer(std::int64_t i) override;
  bool unsigned_integer(std::uint64_t u) override;
  bool floating(double d) override;
  bool string(std::string_view s) override;
  bool key(std::string_view k) override;
  bool start_object() override;
  bool end_object() override;
  bool start_array() override;
  bool end_array() override;

  /// True once one whole value has been built.
  bool complete() const { return complete_; }
  /// Hands over the built value and makes the builder ready for another.
  Value take();

 protected:
  /// Puts a whole value where the next one goes.
  bool put(Value v);

 private:
  struct Frame;

  std::vector<Frame> stack_;
  // The members and elements of the open objects and arrays, innermost last;
  // a value's list is made when it closes, at its final size.
  std::vector<std::pair<std::string, Value>> members_;
  std::vector<Value> elements_;
  Value result_;
  bool complete_ = false;
};

/// Parses one JSON text into a Value (rules of `read`).
std::expected<Value, std::string> parse(std::string_view text);

/// Parses one JSON text as `parse` does, but for other programs' files that
/// are written back: a number whose text dump_pretty wouldn't give back as it
/// stands (1e3, -0, 1.50, an integer beyond 64 bits) becomes a number text,
/// which keeps that text.
std::expected<Value, std::string> parse_keeping_numbers(std::string_view text);

/// The text of a number text, or none for any other value. (A number text
/// is a binary value of a subtype of its own: no JSON text reads as one.)
std::optional<std::string_view> number_text_of(const Value& v);

/// Appends the compact text of `v` to `out`: no white space between tokens;
/// only the quotation mark, the backslash and U+0000..U+001F are escaped
/// (\b \t \n \f \r, else \u00xx in lower case); invalid UTF-8 in texts is
/// written as U+FFFD.
void dump_to(std::string& out, const Value& v);

/// The compact text of `v` (see dump_to).
std::string dump(const Value& v);

/// Appends `s` as a JSON string with the escapes of dump_to, for writers that
/// put their documents together without building a Value.
void put_string(std::string& out, std::string_view s);

/// The text of `v` indented by two spaces per level, with the escapes of
/// dump; number texts are written as they are.
std::string dump_pretty(const Value& v);

/// The text at `v` when it is a JSON string, else nullptr.
const std::string* string_at(const Value& v);

/// The member `key` of `v` when `v` is an object holding it, else nullptr.
const Value* member(const Value& v, std::string_view key);

}  // namespace json
