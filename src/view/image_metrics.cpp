// Text widths estimated from a fixed table, and the cutting and wrapping of
// texts built on them. Nothing here looks at a font: the layout has to come
// out the same wherever it is drawn. All arithmetic is 32-bit float in the
// order written (the file is built without floating-point contraction).
#include <algorithm>

#include <fmt/format.h>

#include "view/image.hpp"

namespace image {

namespace {

/// The character starting at s[i], advancing i; a byte that doesn't start a
/// valid UTF-8 sequence counts as one U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

/// A character's width in ems.
float em(char32_t c) {
  if (c >= 0x2E80) return 1.0f;
  if (c >= 0x80) return 0.6f;
  switch (c) {
    case '!': case '\'': case ',': case '.': case ':': case ';': case 'I': case 'i': case 'j':
    case 'l': case '|':
      return 0.28f;
    case ' ': case '(': case ')': case '-': case '/': case '[': case ']': case 'f': case 'r':
    case 't':
      return 0.36f;
    case '@': case 'M': case 'W': case 'm': case 'w':
      return 0.86f;
    default:
      break;
  }
  if (c >= 'A' && c <= 'Z') return 0.66f;
  if (c >= '0' && c <= '9') return 0.56f;
  return 0.54f;
}

constexpr std::string_view ellipsis = "…";
constexpr float ellipsis_em = 0.6f;  // U+2026

/// A sum of em widths at a size.
float scaled(float ems, bool bold, float size) {
  float width = ems * size;
  return bold ? width * 1.07f : width;
}

/// Whether `c` is white space (Unicode's White_Space property).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

/// `text` without the white space at its end.
std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (!is_space(c)) end = i;
  }
  return text.substr(0, end);
}

/// The runs of `text` between white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (is_space(next_char(text, i))) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace

float text_width(std::string_view text, bool bold, float size) {
  float ems = 0.0f;
  for (std::size_t i = 0; i < text.size();) ems += em(next_char(text, i));
  return scaled(ems, bold, size);
}

std::string fit(std::string_view text, bool bold, float width, float size) {
  if (text_width(text, bold, size) <= width) return std::string(text);
  // The prefix's sum grows in text order, as measuring "{prefix}{c}…" from
  // the start would add it.
  float prefix_ems = 0.0f;
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    float ems = prefix_ems + em(next_char(text, i));
    if (scaled(ems + ellipsis_em, bold, size) > width) break;
    prefix_ems = ems;
    end = i;
  }
  std::string out(trim_end(text.substr(0, end)));
  out += ellipsis;
  return out;
}

std::vector<std::string> wrap(std::string_view text, bool bold, std::size_t lines, float width,
                              float size) {
  std::vector<std::string> done;
  if (lines == 0) return done;
  std::string current;
  for (std::string_view word : words(text)) {
    std::string candidate =
        current.empty() ? std::string(word) : fmt::format("{} {}", current, word);
    if (text_width(candidate, bold, size) <= width) {
      current = std::move(candidate);
      continue;
    }
    if (!current.empty()) done.push_back(std::move(current));
    if (done.size() == lines) {
      std::string last = std::move(done.back());
      done.back() = fit(fmt::format("{} {}{}", last, word, ellipsis), bold, width, size);
      return done;
    }
    current = fit(word, bold, width, size);
  }
  if (!current.empty()) {
    if (done.size() < lines) {
      done.push_back(std::move(current));
    } else {
      std::string last = std::move(done.back());
      done.back() = fit(fmt::format("{} {}", last, current), bold, width, size);
    }
  }
  return done;
}

std::string font_family(std::span<const std::vector<std::string>> faces) {
  for (std::string_view family : preferred_families)
    for (const std::vector<std::string>& names : faces)
      if (std::find(names.begin(), names.end(), family) != names.end())
        return std::string(family);
  if (faces.empty() || faces.front().empty()) return "sans-serif";
  return faces.front().front();
}

}  // namespace image
