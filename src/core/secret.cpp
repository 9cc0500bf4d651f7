#include "core/secret.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/site.hpp"
#include "core/text.hpp"

namespace secret {

namespace {

// Credentials shorter than this (in characters) may be letters of an
// ordinary word or number ("t", "1"): only those are looked at as words. A
// longer one is never part of a text's own words, whatever stands beside it.
constexpr std::size_t word_sized = 8;

// How many layers of escapes are taken off at most: each one costs a pass
// over the text, and a text can be made to peel one more at every third byte.
constexpr int deepest = 4;

// The characters credentials and account tokens are made of: URL-safe ones.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Whether the credential found at [start, end) of `text` is part of a longer
// word: a URL-safe character touches it, or does so across a ".", "~" or
// apostrophe ("127.0.0.1", "can't"). A mark with no word beyond it (a full
// stop, a closing quote) ends the credential.
bool inside_word(std::string_view text, std::size_t start, std::size_t end) {
  const std::string_view before = text.substr(0, start), after = text.substr(end);
  if ((!before.empty() && word_char(before.back())) || (!after.empty() && word_char(after.front())))
    return true;
  for (std::string_view mark : {".", "~", "'", "\u2019"}) {
    if (before.ends_with(mark) && before.size() > mark.size() &&
        word_char(before[before.size() - mark.size() - 1]))
      return true;
    if (after.starts_with(mark) && after.size() > mark.size() && word_char(after[mark.size()]))
      return true;
  }
  return false;
}

// The number `digits` digits at `at` of `s` write in `base` (hex in either
// case), or none.
std::optional<char32_t> number_at(std::string_view s, std::size_t at, std::size_t digits,
                                  int base = 16) {
  if (digits == 0 || at + digits > s.size()) return std::nullopt;
  const char* end = s.data() + at + digits;
  std::uint32_t value = 0;
  auto read = std::from_chars(s.data() + at, end, value, base);
  if (read.ec != std::errc() || read.ptr != end) return std::nullopt;
  return value;
}

bool surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One escape read at some byte of a text: the bytes it stands for and the
// byte after it.
struct Escape {
  std::string bytes;
  std::size_t next = 0;
};

// The JSON escape at `at` of `s` ("\u0041", a surrogate pair of two, "\/",
// "\n" ...), or none.
std::optional<Escape> json_escape(std::string_view s, std::size_t at) {
  if (s[at] != '\\' || at + 1 >= s.size()) return std::nullopt;
  static constexpr std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
  if (auto i = simple.find(s[at + 1]); i != std::string_view::npos)
    return Escape{std::string(1, meant[i]), at + 2};
  if (s[at + 1] != 'u') return std::nullopt;
  auto unit = number_at(s, at + 2, 4);
  if (!unit) return std::nullopt;
  char32_t code = *unit;
  std::size_t next = at + 6;
  if (code >= 0xD800 && code <= 0xDBFF && s.substr(next).starts_with("\\u")) {
    auto low = number_at(s, next + 2, 4);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
      next += 6;
    }
  }
  if (surrogate(code)) return std::nullopt;
  Escape e{{}, next};
  text::append_utf8(e.bytes, code);
  return e;
}

// The percent-encoded byte at `at` of `s` ("%5f", "%5F"), or none.
std::optional<Escape> percent_escape(std::string_view s, std::size_t at) {
  if (s[at] != '%') return std::nullopt;
  auto byte = number_at(s, at + 1, 2);
  if (!byte) return std::nullopt;
  return Escape{std::string(1, static_cast<char>(*byte)), at + 3};
}

// The HTML character reference at `at` of `s` ("&#95;", "&#x5F;"), or none.
std::optional<Escape> html_reference(std::string_view s, std::size_t at) {
  if (!s.substr(at).starts_with("&#")) return std::nullopt;
  std::size_t i = at + 2;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = s.substr(i, 9).find(';');  // at most 8 digits
  if (digits == std::string_view::npos) return std::nullopt;
  const std::size_t semicolon = i + digits;
  auto code = number_at(s, i, digits, hex ? 16 : 10);
  if (!code || *code > 0x10FFFF || surrogate(*code)) return std::nullopt;
  Escape e{{}, semicolon + 1};
  text::append_utf8(e.bytes, *code);
  return e;
}

// A text as read with some layers of escapes taken off: its bytes, and for
// each byte the span of the original text it was read from (none kept for
// the original itself, where byte i is [i, i + 1)).
struct Reading {
  std::string_view original;
  bool decoded = false;
  std::string own;
  std::vector<std::size_t> begins, ends;

  std::string_view bytes() const { return decoded ? std::string_view(own) : original; }
  std::size_t begin(std::size_t i) const { return decoded ? begins[i] : i; }
  std::size_t end(std::size_t i) const { return decoded ? ends[i] : i + 1; }
  void push(char c, std::size_t from, std::size_t to) {
    own.push_back(c);
    begins.push_back(from);
    ends.push_back(to);
  }
};

// The escape at `at` of `s`, of whichever kind, or none.
std::optional<Escape> escape_at(std::string_view s, std::size_t at) {
  switch (s[at]) {
    case '\\': return json_escape(s, at);
    case '%': return percent_escape(s, at);
    case '&': return html_reference(s, at);
    default: return std::nullopt;
  }
}

// `r` with one more layer of escapes taken off, or none when it has none.
std::optional<Reading> unescaped(const Reading& r) {
  const std::string_view s = r.bytes();
  constexpr std::string_view starts = "\\%&";
  std::optional<Escape> e;
  std::size_t i = s.find_first_of(starts);
  while (i != std::string_view::npos && !(e = escape_at(s, i))) i = s.find_first_of(starts, i + 1);
  if (!e) return std::nullopt;
  Reading out{{}, true, {}, {}, {}};
  out.own.reserve(s.size());
  out.begins.reserve(s.size());
  out.ends.reserve(s.size());
  for (std::size_t j = 0; j < i; ++j) out.push(s[j], r.begin(j), r.end(j));
  while (i < s.size()) {
    if (!e) {
      out.push(s[i], r.begin(i), r.end(i));
      if (++i < s.size()) e = escape_at(s, i);
      continue;
    }
    for (char c : e->bytes) out.push(c, r.begin(i), r.end(e->next - 1));
    i = e->next;
    e = i < s.size() ? escape_at(s, i) : std::nullopt;
  }
  return out;
}

// A span of the original text to hide, and whether it is a credential given
// (else a word shaped as an account token).
struct Span {
  std::size_t begin, end;
  bool credential;
};

// Where `credential` stands in `r`; a "+" of the text reads as a space too.
void find_credential(const Reading& r, std::string_view credential, std::vector<Span>& found) {
  const bool short_one = text::characters(credential) < word_sized;
  auto same = [](char in_text, char in_credential) {
    return in_text == in_credential || (in_credential == ' ' && in_text == '+');
  };
  const std::string_view s = r.bytes();
  for (auto at = s.begin();;) {
    at = std::search(at, s.end(), credential.begin(), credential.end(), same);
    if (at == s.end()) return;
    const auto start = static_cast<std::size_t>(at - s.begin());
    const std::size_t stop = start + credential.size();
    if (short_one && inside_word(s, start, stop)) {
      ++at;
      continue;
    }
    found.push_back({r.begin(start), r.end(stop - 1), true});
    at += static_cast<std::ptrdiff_t>(credential.size());
  }
}

// Where a word shaped as an account token stands in `r`: the prefix, in its
// exact case and anywhere, and 8 or more URL-safe characters after it.
void find_token_shapes(const Reading& r, std::vector<Span>& found) {
  const std::string_view s = r.bytes(), prefix = site::token_prefix;
  for (std::size_t at = s.find(prefix); at != std::string_view::npos; at = s.find(prefix, at)) {
    std::size_t end = at + prefix.size();
    while (end < s.size() && word_char(s[end])) ++end;
    if (end - at - prefix.size() >= word_sized)
      found.push_back({r.begin(at), r.end(end - 1), false});
    at = end;
  }
}

}  // namespace

std::string hide(std::string_view text, std::span<const std::string_view> credentials) {
  std::vector<Span> found;
  Reading reading{text, false, {}, {}, {}};
  for (int layer = 0;; ++layer) {
    for (std::string_view credential : credentials)
      if (!credential.empty()) find_credential(reading, credential, found);
    find_token_shapes(reading, found);
    if (layer == deepest) break;
    auto next = unescaped(reading);
    if (!next) break;
    reading = std::move(*next);
  }
  if (found.empty()) return std::string(text);

  // Spans that overlap are hidden as one, as a credential when one of them is.
  std::sort(found.begin(), found.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < found.size();) {
    Span merged = found[i];
    for (++i; i < found.size() && found[i].begin < merged.end; ++i) {
      merged.end = std::max(merged.end, found[i].end);
      merged.credential = merged.credential || found[i].credential;
    }
    out.append(text, copied, merged.begin - copied);
    if (merged.credential)
      out += placeholder;
    else
      out.append(site::token_prefix).append("(hidden)");
    copied = merged.end;
  }
  out.append(text, copied);
  return out;
}

}  // namespace secret
