// Plain JSON texts: json::read_plain and the scanning pieces that the event
// readers share with it.
//
// Event lines as our writers put them down use a small part of JSON: no white
// space, no escapes, no signs or fractions. read_plain reads just that part,
// and leaves everything else to json::read.
// Hand-written beside RapidJSON for measured speed on the bulk path: with no
// whole-text scan, no copy and direct calls, read_plain tokenizes log lines
// about 2.5 times as fast as `read`.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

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

}  // namespace json
