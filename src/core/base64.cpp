/*
 * Converts bytes to and from base64 text in RFC 4648's two alphabets. Encoding turns each three
 * bytes into four characters and then writes the tail. Both decoders first deal with padding and
 * white space, then hand the bare characters to one shared decoder. That decoder looks each
 * character up in a 256-entry table built at compile time, and takes "exact" to decide whether
 * bits left over after the last byte must be zero.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace base64 {

namespace {

constexpr std::string_view standard_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view chars_of(Form form) { return form == Form::Url ? url_chars : standard_chars; }

/// The 6-bit value of each character of `chars`; 64 for every other byte.
constexpr std::array<std::uint8_t, 256> values_of(std::string_view chars) {
  std::array<std::uint8_t, 256> values{};
  // 64 is a value no 6-bit digit can have, so it marks every byte outside the alphabet, "="
  // included.
  values.fill(64);
  for (std::size_t i = 0; i < chars.size(); ++i)
    values[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  return values;
}
constexpr auto standard_values = values_of(standard_chars);
constexpr auto url_values = values_of(url_chars);

/// Decodes `digits` (no padding, no white space) with `values`; none at a
/// character outside the alphabet, at a length that leaves one character
/// alone, and, when `exact`, at spare bits that are not zero.
std::optional<std::string> decode_digits(std::string_view digits,
                                         const std::array<std::uint8_t, 256>& values, bool exact) {
  // Every four characters give three bytes. Of a shorter tail, two characters (12 bits) give one
  // byte and three (18 bits) give two, but one character's 6 bits can't make a byte.
  if (digits.size() % 4 == 1) return std::nullopt;
  std::string out;
  // Three bytes for each full group, plus at most two from a shorter tail.
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::uint8_t v = values[static_cast<unsigned char>(digits[i])];
    if (v == 64) return std::nullopt;
    // n gathers 6 bits per character; after four characters it holds 24 bits, which are split into
    // three bytes and cleared.
    n = n << 6 | v;
    if (i % 4 == 3) {
      out += static_cast<char>(n >> 16);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
      n = 0;
    }
  }
  switch (digits.size() % 4) {
    case 2:  // two characters carry one byte and 4 spare bits
      // With "QQ", n holds 12 bits: the top 8 are the byte, and the low 4 must be zero so that one
      // text alone stands for those bytes.
      if (exact && (n & 0xf) != 0) return std::nullopt;
      out += static_cast<char>(n >> 4);
      break;
    case 3:  // three characters carry two bytes and 2 spare bits
      if (exact && (n & 0x3) != 0) return std::nullopt;
      out += static_cast<char>(n >> 10);
      out += static_cast<char>(n >> 2);
      break;
    default: break;
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes, Form form) {
  const std::string_view chars = chars_of(form);
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, which is what the padded form writes.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += chars[n >> 18];
    out += chars[(n >> 12) & 63];
    out += chars[(n >> 6) & 63];
    out += chars[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The tail is placed as if a full group, with the missing bytes zero: one byte gives two
    // characters, two bytes give three.
    const std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += chars[n >> 18];
    out += chars[(n >> 12) & 63];
    if (rest == 2) out += chars[(n >> 6) & 63];
    // One leftover byte gets "==", two get "=".
    if (form == Form::Standard) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Form form) {
  if (form == Form::Url) {
    if (text.size() % 4 == 1) return std::nullopt;
    return decode_digits(text, url_values, true);
  }
  // Padded text always fills whole groups. Only the last two characters count as padding; an "="
  // earlier stays among the digits and fails the table lookup.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  return decode_digits(text.substr(0, text.size() - pad), standard_values, true);
}

std::optional<std::string> decode_lenient(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // A digit after any "=" is refused, so padding can only come at the end.
    if (padding > 0) return std::nullopt;
    digits += c;
  }
  // Padding, when present, must complete a group: "QQ=" is refused, "QQ==" is read. Without
  // padding the length is left to decode_digits.
  if (padding > 2 || (padding > 0 && (digits.size() + padding) % 4 != 0)) return std::nullopt;
  return decode_digits(digits, standard_values, false);
}

}  // namespace base64
