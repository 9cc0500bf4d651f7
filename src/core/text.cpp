/*
 * Decodes UTF-8 one character at a time, reading any byte that starts no valid or complete
 * sequence as one U+FFFD byte, so every step moves forward at least one byte. Trimming, counting,
 * space search and line splitting are all built on that decoder. char_before walks back over
 * continuation bytes and then decodes forward again, so both ends of a text are stepped by the
 * same rule. An environment value counts only when it is valid UTF-8, and colour follows the
 * NO_COLOR and TERM variables.
 */
#include "core/text.hpp"

#include <unistd.h>

#include "core/utf8.hpp"

namespace text {

namespace {

// Continuation bytes have the form 10xxxxxx; any other byte leads a sequence or is invalid.
bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// What a byte that starts no valid sequence reads as.
constexpr char32_t invalid = 0xFFFD;

}  // namespace

Char char_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  // Lead bytes 0x80 to 0xC1 and 0xF5 upward get size 0 and read as invalid.
  std::size_t size = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                   : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (size == 1) return {lead, 1};
  // A sequence cut off by the end of s reads as one invalid byte, so the next step starts at the
  // following byte.
  if (size == 0 || at + size > s.size()) return {invalid, 1};
  // For E2 82 AC: size 3, code = 0xE2 & 0x0F = 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 <<
  // 6) | 0x2C = 0x20AC.
  char32_t code = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if (!continuation(byte(at + i))) return {invalid, 1};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return {code, size};
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_at(s, i).size) ++n;
  return n;
}

Char char_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // Backs up over at most three continuation bytes, the most a four-byte sequence holds after its
  // lead.
  while (start > 0 && end - start < 4 && continuation(static_cast<unsigned char>(s[start])))
    --start;
  Char c = char_at(s, start);
  // If the sequence found doesn't end exactly at end, only the last byte is returned: ASCII as
  // itself, else U+FFFD.
  if (start + c.size == end) return c;
  unsigned char last = static_cast<unsigned char>(s[end - 1]);
  return {last < 0x80 ? char32_t{last} : invalid, 1};
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    Char c = char_at(s, 0);
    if (!is_space(c.code)) break;
    s.remove_prefix(c.size);
  }
  // Stepping back with char_before removes a multi-byte space such as U+3000 whole.
  while (!s.empty()) {
    Char c = char_before(s, s.size());
    if (!is_space(c.code)) break;
    s.remove_suffix(c.size);
  }
  return s;
}

std::size_t find_space(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    Char c = char_at(s, at);
    if (is_space(c.code)) return at;
    at += c.size;
  }
  return std::string_view::npos;
}

std::optional<std::string_view> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  // A value that isn't valid UTF-8 counts as unset.
  if (value == nullptr || !json::valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> trimmed_env(const char* name) {
  auto value = utf8_env(name);
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(trim(*value));
}

std::string display(const std::filesystem::path& path) { return json::to_utf8(path.native()); }

bool wants_colour(bool terminal, const char* no_color, const char* term) {
  if (!terminal) return false;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  // An unset TERM still allows colour.
  return term == nullptr || std::string_view(term) != "dumb";
}

bool colour_on(int fd) {
  return wants_colour(::isatty(fd) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Strips one CR so CRLF lines come out like LF ones; a final line without "\n" is still kept.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace text
