// Small text and environment helpers shared by the Cursor adapter's files.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

namespace adapter::cursor::text {

/// Whether `c` has the Unicode White_Space property.
constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

/// One character of a UTF-8 text and its length in bytes. A byte that
/// starts no valid sequence reads as U+FFFD, one byte long.
struct Char {
  char32_t code;
  std::size_t size;
};

/// The character that starts at byte `at` of `s` (at < s.size()).
Char char_at(std::string_view s, std::size_t at);

/// The character that ends at byte `end` of `s` (0 < end <= s.size()).
Char char_before(std::string_view s, std::size_t end);

/// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);

/// The byte offset of the first Unicode white space character in `s`, or npos.
std::size_t find_space(std::string_view s);

/// Whether the environment holds `name`, whatever its value.
inline bool env_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace adapter::cursor::text
