// The program's one JSON layer: the value type, the reader and the writers.
//
// Values are nlohmann ordered_json: objects keep their keys in the order they
// were read or built. Reading goes through RapidJSON's tokenizer, which is
// several times faster than nlohmann's own parser on the bulk path (event
// logs), and refuses nesting deeper than `max_depth` so that no input can
// exhaust the stack. Plain texts, as event lines are, can go through
// read_plain first, faster still.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
/// ones as integer, numbers that are not 64-bit integers as floating. Fails
/// on malformed text (invalid UTF-8, a raw control character in a string and
/// an escaped lone surrogate among it), nesting deeper than `max_depth`, or
/// a handler that stops.
std::expected<void, std::string> read(std::string_view text, Handler& handler);

/// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when none
/// starts there.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (byte(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// ---- Plain texts ------------------------------------------------------------
//
// Event lines as our writers put them down use a small part of JSON: no white
// space, no escapes, no signs or fractions. read_plain reads just that part,
// and leaves everything else to `read`.
// Hand-written beside RapidJSON for measured speed on the bulk path: with no
// whole-text scan, no copy and direct calls, read_plain tokenizes log lines
// about 2.5 times as fast as `read`.

/// Deepest nesting of arrays and objects that read_plain takes.
inline constexpr int plain_max_depth = 16;

namespace plain_detail {

/// The end of the string whose opening quote is at `p` (just past its
/// closing quote), with `out` set to its text in place; nullptr when the
/// string holds an escape, a control character or invalid UTF-8, or does not
/// end before `end`. (Always inlined, as key is: they run at every token.)
[[gnu::always_inline]] inline const char* string(const char* p, const char* end,
                                                 std::string_view& out) {
  const char* const start = ++p;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first that is a quotation mark, a
    // backslash, below U+0020 or beyond ASCII (the last two are the bytes
    // below 0x20 as signed).
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(quote, backslash), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      if (const int hit = _mm_movemask_epi8(stop); hit != 0) {
        p += std::countr_zero(static_cast<unsigned>(hit));
        break;
      }
      p += 16;
    }
#endif
    if (p == end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      return p + 1;
    }
    if (c == '\\' || c < 0x20) return nullptr;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
    if (n == 0) return nullptr;
    p += n;
  }
}

/// Moves `p` past `word` when the text at `p` starts with it.
inline bool literal(const char*& p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0)
    return false;
  p += word.size();
  return true;
}

/// Reads the number at `p` (< end) into `u` when it is a plain one: 0, or at
/// most 18 digits not starting with 0. (A digit after a 0 is left for the
/// caller to refuse, as anything else that may not follow a value.)
inline bool number(const char*& p, const char* end, std::uint64_t& u) {
  if (*p == '0') {
    ++p;
    u = 0;
    return true;
  }
  if (*p < '1' || *p > '9') return false;
  const char* const start = p;
  u = 0;
  do {
    if (p - start == 18) return false;
    u = u * 10 + static_cast<std::uint64_t>(*p++ - '0');
  } while (p != end && *p >= '0' && *p <= '9');
  return true;
}

/// Reads a key and the colon after it into `k`.
[[gnu::always_inline]] inline bool key_text(const char*& p, const char* end, std::string_view& k) {
  if (p == end || *p != '"' || !(p = string(p, end, k)) || p == end || *p != ':') return false;
  ++p;
  return true;
}

/// Reads a key and the colon after it into `handler`.
template <typename H>
[[gnu::always_inline]] inline bool key(const char*& p, const char* end, H& handler) {
  std::string_view k;
  return key_text(p, end, k) && handler.key(k);
}

}  // namespace plain_detail

/// Reads `text` into `handler` (of any type with the methods of Handler,
/// called directly) when it is plain JSON: objects, arrays, strings of valid
/// UTF-8 without escapes or control characters, true, false, null, and
/// non-negative integers of at most 18 digits without a leading zero, with
/// no white space and nesting at most plain_max_depth deep: then the handler
/// has had exactly the calls that `read` makes. Returns false ("bails") at
/// anything else and when the handler stops, with some calls made maybe: the
/// text is then for `read`, from a fresh start.
template <typename H>
bool read_plain(std::string_view text, H& handler) {
  using plain_detail::key;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::uint32_t objects = 0;  // bit d: the value open at depth d is an object
  int depth = 0;
  for (;;) {
    // At a value.
    if (p == end) return false;
    switch (*p) {
      case '{':
        if (depth == plain_max_depth || !handler.start_object()) return false;
        objects |= 1u << depth++;
        if (++p != end && *p == '}') {
          ++p;
          objects &= ~(1u << --depth);
          if (!handler.end_object()) return false;
          break;
        }
        if (!key(p, end, handler)) return false;
        continue;
      case '[':
        if (depth == plain_max_depth || !handler.start_array()) return false;
        ++depth;
        if (++p != end && *p == ']') {
          ++p;
          --depth;
          if (!handler.end_array()) return false;
          break;
        }
        continue;
      case '"': {
        std::string_view s;
        if (!(p = plain_detail::string(p, end, s)) || !handler.string(s)) return false;
        break;
      }
      case 't':
        if (!plain_detail::literal(p, end, "true") || !handler.boolean(true)) return false;
        break;
      case 'f':
        if (!plain_detail::literal(p, end, "false") || !handler.boolean(false)) return false;
        break;
      case 'n':
        if (!plain_detail::literal(p, end, "null") || !handler.null()) return false;
        break;
      default: {
        std::uint64_t u;
        if (!plain_detail::number(p, end, u) || !handler.unsigned_integer(u)) return false;
        break;
      }
    }
    // After a value: close what ends here, up to the next value.
    for (;;) {
      if (depth == 0) return p == end;
      if (p == end) return false;
      const bool object = (objects >> (depth - 1)) & 1;
      const char c = *p++;
      if (c == ',') {
        if (object && !key(p, end, handler)) return false;
        break;
      }
      if (c != (object ? '}' : ']')) return false;
      objects &= ~(1u << --depth);
      if (!(object ? handler.end_object() : handler.end_array())) return false;
    }
  }
}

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

 private:
  struct Frame;
  bool put(Value v);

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

/// The text of `v` indented by two spaces per level, with the escapes of dump.
std::string dump_pretty(const Value& v);

/// Whether `s` is valid UTF-8.
bool valid_utf8(std::string_view s);

/// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8(std::string_view s);

/// The text at `v` when it is a JSON string, else nullptr.
const std::string* string_at(const Value& v);

/// The member `key` of `v` when `v` is an object holding it, else nullptr.
const Value* member(const Value& v, std::string_view key);

}  // namespace json
