// Small text helpers shared across modules: Unicode white space, stepping
// through UTF-8, environment values, paths shown as text, and whether output
// is coloured.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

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

/// How many characters `s` holds, as char_at reads them.
std::size_t characters(std::string_view s);

/// Appends the UTF-8 bytes of the character `c` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t c);

/// The lines of `text` split at "\n", each without a trailing "\r"; a text
/// ending in "\n" has no empty last line.
std::vector<std::string_view> lines(std::string_view text);

/// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);

/// Whether `s` is empty or holds only Unicode white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

/// The byte offset of the first Unicode white space character in `s`, or npos.
std::size_t find_space(std::string_view s);

/// Whether the environment holds `name`, whatever its value.
inline bool env_set(const char* name) { return std::getenv(name) != nullptr; }

/// The value of environment variable `name` when it is set and valid UTF-8.
std::optional<std::string_view> utf8_env(const char* name);

/// utf8_env's value with white space trimmed from both ends; none when it is
/// blank.
std::optional<std::string> trimmed_env(const char* name);

/// A path as text for messages: its bytes with invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);

/// Whether to colour a stream: only a terminal that isn't "dumb", and never
/// when NO_COLOR is set to anything but the empty text.
bool wants_colour(bool terminal, const char* no_color, const char* term);

/// wants_colour for the stream `fd`, with this process's NO_COLOR and TERM.
bool colour_on(int fd);

}  // namespace text
