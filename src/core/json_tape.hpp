// A JSON text as a tape of its tokens, and a reader of typed values off it:
// records are read from the tape front to back, so no tree of values is ever
// built. The reader is what json::read_record (json_layout.hpp) reads with.
#pragma once

#include <cstdint>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_layout.hpp"

namespace json {

/// One token of a JSON text. Strings and keys live in the tape's arena.
struct Token {
  enum Kind : std::uint8_t {
    Null, False, True, Negative, Unsigned, Floating, String, Key,
    ObjectStart, ObjectEnd, ArrayStart, ArrayEnd
  };
  Kind kind;
  std::uint32_t length = 0;  // of a string or key
  std::uint64_t value = 0;   // an unsigned number, or a string's arena offset
};

/// The tokens of one JSON text in order, as the JSON layer's reader gives
/// them. Records are then read from the tape front to back, so no tree of
/// values is ever built.
class Tape : public Handler {
 public:
  std::vector<Token> tokens;
  std::string arena;

  bool null() override { return put(Token::Null); }
  bool boolean(bool b) override { return put(b ? Token::True : Token::False); }
  bool integer(std::int64_t) override { return put(Token::Negative); }
  bool unsigned_integer(std::uint64_t u) override { return put(Token::Unsigned, u); }
  bool floating(double) override { return put(Token::Floating); }
  bool string(std::string_view s) override { return text(Token::String, s); }
  bool key(std::string_view k) override { return text(Token::Key, k); }
  bool start_object() override { return put(Token::ObjectStart); }
  bool end_object() override { return put(Token::ObjectEnd); }
  bool start_array() override { return put(Token::ArrayStart); }
  bool end_array() override { return put(Token::ArrayEnd); }

 private:
  bool put(Token::Kind kind, std::uint64_t value = 0) {
    tokens.push_back(Token{kind, 0, value});
    return true;
  }
  bool text(Token::Kind kind, std::string_view s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
      error = "string too long";
      return false;
    }
    tokens.push_back(Token{kind, static_cast<std::uint32_t>(s.size()), arena.size()});
    arena.append(s);
    return true;
  }
};

/// Reads typed values off a tape. The tape comes from a successful read, so
/// brackets always match; every method checks the type it expects. The first
/// failure is kept in `error`.
class TapeReader {
 public:
  explicit TapeReader(const Tape& tape) : tape_(tape) {}

  std::string error;

  bool fail(Label what, std::string_view problem) {
    if (error.empty()) error = fmt::format("{}{}: {}", what.prefix, what.key, problem);
    return false;
  }

  const Token& peek() const { return tape_.tokens[at_]; }
  bool at_end() const { return at_ >= tape_.tokens.size(); }
  std::string_view text_of(const Token& t) const {
    return std::string_view(tape_.arena).substr(t.value, t.length);
  }

  bool text(std::string& out, Label what) {
    const Token& t = next();
    if (t.kind != Token::String) return fail(what, "not a string");
    out.assign(text_of(t));
    return true;
  }
  bool flag(bool& out, Label what) {
    const Token& t = next();
    if (t.kind != Token::True && t.kind != Token::False) return fail(what, "not a boolean");
    out = t.kind == Token::True;
    return true;
  }
  bool count(std::uint64_t& out, Label what) {
    const Token& t = next();
    if (t.kind != Token::Unsigned) return fail(what, "not an unsigned integer");
    out = t.value;
    return true;
  }
  template <typename E>
  bool name(E& out, std::optional<E> (*from)(std::string_view), Label what) {
    const Token& t = next();
    if (t.kind != Token::String) return fail(what, "not a string");
    auto value = from(text_of(t));
    if (!value) return fail(what, fmt::format("unknown name {:?}", text_of(t)));
    out = *value;
    return true;
  }

  /// Reads an object, calling `member(key)` to read each value.
  template <typename F>
  bool object(Label what, F&& member) {
    if (next().kind != Token::ObjectStart) return fail(what, "not an object");
    while (peek().kind != Token::ObjectEnd) {
      std::string_view key = text_of(next());
      if (!member(key)) return false;
    }
    ++at_;
    return true;
  }
  /// Reads an array, calling `element()` to read each element.
  template <typename F>
  bool array(Label what, F&& element) {
    if (next().kind != Token::ArrayStart) return fail(what, "not an array");
    while (peek().kind != Token::ArrayEnd)
      if (!element()) return false;
    ++at_;
    return true;
  }
  /// Reads an array of exactly `n` elements, calling `element(i)` for each.
  template <typename F>
  bool tuple(Label what, std::size_t n, F&& element) {
    std::size_t i = 0;
    return array(what, [&] {
      if (i == n) return fail(what, fmt::format("more than {} elements", n));
      return element(i++);
    }) && (i == n || fail(what, fmt::format("fewer than {} elements", n)));
  }
  bool texts(std::vector<std::string>& out, Label what) {
    out.clear();
    return array(what, [&] { return text(out.emplace_back(), what); });
  }

  /// Skips one value of any kind.
  void skip() {
    int depth = 0;
    do {
      switch (next().kind) {
        case Token::ObjectStart:
        case Token::ArrayStart: ++depth; break;
        case Token::ObjectEnd:
        case Token::ArrayEnd: --depth; break;
        default: break;
      }
    } while (depth > 0);
  }

  bool take_null() {
    if (peek().kind != Token::Null) return false;
    ++at_;
    return true;
  }

 private:
  const Token& next() { return tape_.tokens[at_++]; }

  const Tape& tape_;
  std::size_t at_ = 0;
};

/// Tokenizes `text` onto a tape, or says why it is not JSON.
inline std::expected<Tape, std::string> tape_of(std::string_view text) {
  Tape tape;
  tape.tokens.reserve(text.size() / 6);
  tape.arena.reserve(text.size() / 2);
  if (auto ok = read(text, tape); !ok) return std::unexpected(std::move(ok.error()));
  return tape;
}

}  // namespace json
