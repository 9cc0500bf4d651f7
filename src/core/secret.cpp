#include "core/secret.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "core/site.hpp"
#include "core/text.hpp"

namespace secret {

namespace {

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

// The HTML character reference at `at` of `s`, or none: a number
// ("&#95;", "&#x5F;", with any number of leading zeros) or one of the names
// of the characters credentials are made of that have one ("&lowbar;",
// "&UnderBar;", "&period;", "&sol;"; "-" and "~" have none).
std::optional<Escape> html_reference(std::string_view s, std::size_t at) {
  const std::string_view rest = s.substr(at);
  if (!rest.starts_with("&#")) {
    static constexpr std::pair<std::string_view, char> names[] = {
        {"&lowbar;", '_'}, {"&UnderBar;", '_'}, {"&period;", '.'}, {"&sol;", '/'}};
    for (const auto& [name, meant] : names)
      if (rest.starts_with(name)) return Escape{std::string(1, meant), at + name.size()};
    return std::nullopt;
  }
  std::size_t i = at + 2;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t digits_start = i;
  while (i < s.size() && s[i] == '0') ++i;
  // The largest code point, 10FFFF, has 6 hex digits and 7 decimal ones.
  const std::size_t digits = s.substr(i, hex ? 7 : 8).find(';');
  if (digits == std::string_view::npos || i + digits == digits_start) return std::nullopt;
  const std::size_t semicolon = i + digits;
  const auto code = digits == 0 ? std::optional<char32_t>(0) : number_at(s, i, digits, hex ? 16 : 10);
  if (!code || *code > 0x10FFFF || surrogate(*code)) return std::nullopt;
  Escape e{{}, semicolon + 1};
  text::append_utf8(e.bytes, *code);
  return e;
}

// The escape at `at` of `s`, of whichever kind, or none.
std::optional<Escape> escape_at(std::string_view s, std::size_t at) {
  switch (s[at]) {
    case '\\': return json_escape(s, at);
    case '%': return percent_escape(s, at);
    case '&': return html_reference(s, at);
    default: return std::nullopt;
  }
}

// The first escape of `s` at or after `from`, and where it starts; none
// when there is none.
std::optional<std::pair<std::size_t, Escape>> next_escape(std::string_view s, std::size_t from) {
  constexpr std::string_view starts = "\\%&";
  for (std::size_t i = s.find_first_of(starts, from); i != std::string_view::npos;
       i = s.find_first_of(starts, i + 1))
    if (auto e = escape_at(s, i)) return std::pair{i, std::move(*e)};
  return std::nullopt;
}

// The escapes one layer of a text was read with, in order: for each, where
// it starts in the text below, how many bytes it takes there and how many it
// gives (never more than it takes). Each is two or three bytes of the log,
// and no more than the log is kept of how a layer was read.
class Log {
 public:
  struct Entry {
    std::size_t start = 0, taken = 0, given = 0;
  };

  void add(std::size_t start, std::size_t taken, std::size_t given) {
    put(start - end_);
    put(taken * 4 + given - 1);  // an escape gives 1 to 4 bytes
    end_ = start + taken;
  }

  // Reads the escapes back in order.
  class Reader {
   public:
    explicit Reader(const Log& log) : log_(log) {}
    bool next(Entry& e) {
      if (at_ == log_.bytes_.size()) return false;
      e.start = end_ + get();
      const std::size_t packed = get();
      e.taken = packed / 4;
      e.given = packed % 4 + 1;
      end_ = e.start + e.taken;
      return true;
    }

   private:
    std::size_t get() {
      std::size_t value = 0;
      for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(log_.bytes_[at_++]);
        value |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (byte < 0x80) return value;
      }
    }
    const Log& log_;
    std::size_t at_ = 0, end_ = 0;
  };

 private:
  void put(std::size_t value) {
    for (; value >= 0x80; value >>= 7) bytes_.push_back(static_cast<char>(value | 0x80));
    bytes_.push_back(static_cast<char>(value));
  }
  std::string bytes_;
  std::size_t end_ = 0;
};

// Takes one layer of escapes off `text` in place, the first of them `first`
// (at its byte `at`), and notes each one in `log`. Only the stretches from
// one escape to the next are moved; the layer is never longer than the text.
void peel(std::string& text, std::size_t at, Escape first, Log& log) {
  std::size_t written = at;
  std::optional<std::pair<std::size_t, Escape>> e{{at, std::move(first)}};
  std::size_t read = at;
  while (e) {
    const auto& [start, escape] = *e;
    std::memmove(text.data() + written, text.data() + read, start - read);
    written += start - read;
    log.add(start, escape.next - start, escape.bytes.size());
    // The escape's bytes go where the text has been read already.
    std::memcpy(text.data() + written, escape.bytes.data(), escape.bytes.size());
    written += escape.bytes.size();
    read = escape.next;
    e = next_escape(text, read);
  }
  std::memmove(text.data() + written, text.data() + read, text.size() - read);
  text.resize(written + (text.size() - read));
}

// A credential or token-shaped word found in a layer of the text: its first
// and last bytes there, and whether it is a credential given (else a word
// shaped as an account token).
struct Found {
  std::size_t first, last;
  bool credential;
};

// What was found, in blocks: a text can hold a great many, and a block is
// added without copying those before it.
using Finds = std::deque<Found>;

// Where `credential` stands in `s`; a "+" of the text reads as a space too.
void find_credential(std::string_view s, std::string_view credential, Finds& found) {
  const bool short_one = text::characters(credential) < word_sized;
  auto same = [](char in_text, char in_credential) {
    return in_text == in_credential || (in_credential == ' ' && in_text == '+');
  };
  for (auto at = s.begin();;) {
    at = std::search(at, s.end(), credential.begin(), credential.end(), same);
    if (at == s.end()) return;
    const auto start = static_cast<std::size_t>(at - s.begin());
    const std::size_t stop = start + credential.size();
    if (short_one && inside_word(s, start, stop)) {
      ++at;
      continue;
    }
    found.push_back({start, stop - 1, true});
    at += static_cast<std::ptrdiff_t>(credential.size());
  }
}

// Where a word shaped as an account token stands in `s`: the prefix, in its
// exact case and anywhere, and 8 or more URL-safe characters after it.
void find_token_shapes(std::string_view s, Finds& found) {
  const std::string_view prefix = site::token_prefix;
  for (std::size_t at = s.find(prefix); at != std::string_view::npos; at = s.find(prefix, at)) {
    std::size_t end = at + prefix.size();
    while (end < s.size() && word_char(s[end])) ++end;
    if (end - at - prefix.size() >= word_sized) found.push_back({at, end - 1, false});
    at = end;
  }
}

// Moves the byte positions `positions` gives, in the order it gives them
// (which must be increasing), from a layer down to the one below it, which
// `log` says how it was read: each to the first byte of what it was read
// from, or with `last` to the last byte.
template <typename Positions>
void move_down(const Log& log, std::size_t count, Positions positions, bool last) {
  Log::Reader escapes(log);
  Log::Entry e;
  bool more = escapes.next(e);
  std::size_t shift = 0;  // how many more bytes the escapes before `e` took than they gave
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t& at = positions(i);
    while (more && e.start - shift + e.given <= at) {
      shift += e.taken - e.given;
      more = escapes.next(e);
    }
    if (more && e.start - shift <= at)
      at = last ? e.start + e.taken - 1 : e.start;
    else
      at += shift;
  }
}

// What of `found` stands from `from` on, in the layer that `logs` read,
// moved to the original text.
void move_to_original(std::span<const Log> logs, Finds& found, std::size_t from) {
  const auto begin = found.begin() + static_cast<std::ptrdiff_t>(from);
  const std::size_t count = found.size() - from;
  if (logs.empty() || count == 0) return;
  std::sort(begin, found.end(), [](const Found& a, const Found& b) { return a.first < b.first; });
  // The last bytes in their order, where it isn't that of the first (when
  // one span ends inside another).
  std::vector<std::size_t> by_last;
  if (!std::is_sorted(begin, found.end(),
                      [](const Found& a, const Found& b) { return a.last < b.last; })) {
    by_last.resize(count);
    for (std::size_t i = 0; i < count; ++i) by_last[i] = i;
    std::stable_sort(by_last.begin(), by_last.end(),
                     [&](std::size_t a, std::size_t b) { return begin[a].last < begin[b].last; });
  }
  auto first = [&](std::size_t i) -> std::size_t& { return begin[i].first; };
  auto last = [&](std::size_t i) -> std::size_t& {
    return begin[by_last.empty() ? i : by_last[i]].last;
  };
  // The moves keep the order: the first bytes stay sorted, and the last.
  for (auto log = logs.rbegin(); log != logs.rend(); ++log) {
    move_down(*log, count, first, false);
    move_down(*log, count, last, true);
  }
}

// Where `credentials` and token-shaped words stand in `text`, as written and
// with each layer of escapes taken off.
Finds find_all(std::string_view text, std::span<const std::string_view> credentials) {
  Finds found;
  // The layers below the original are read in place, in one copy of it.
  std::string copy;
  std::vector<Log> logs;
  std::string_view layer = text;
  for (int depth = 0;; ++depth) {
    const std::size_t before = found.size();
    for (std::string_view credential : credentials)
      if (!credential.empty()) find_credential(layer, credential, found);
    find_token_shapes(layer, found);
    move_to_original(logs, found, before);
    if (depth == deepest) break;
    auto first = next_escape(layer, 0);
    if (!first) break;
    if (depth == 0) copy.assign(text);
    peel(copy, first->first, std::move(first->second), logs.emplace_back());
    layer = copy;
  }
  return found;
}

}  // namespace

std::string hide(std::string_view text, std::span<const std::string_view> credentials) {
  Finds found = find_all(text, credentials);
  if (found.empty()) return std::string(text);

  // What overlaps is hidden as one, as a credential when one of them is.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < found.size(); ++i) {
    Found& merged = found[kept];
    if (found[i].first <= merged.last) {
      merged.last = std::max(merged.last, found[i].last);
      merged.credential = merged.credential || found[i].credential;
    } else {
      found[++kept] = found[i];
    }
  }
  found.resize(kept + 1);

  auto replacement = [](const Found& f) {
    return f.credential ? placeholder.size() : site::token_prefix.size() + shape_placeholder.size();
  };
  std::size_t size = text.size();
  for (const Found& f : found) size = size - (f.last + 1 - f.first) + replacement(f);
  std::string out;
  out.reserve(size);
  std::size_t copied = 0;
  for (const Found& f : found) {
    out.append(text, copied, f.first - copied);
    if (f.credential)
      out += placeholder;
    else
      out.append(site::token_prefix).append(shape_placeholder);
    copied = f.last + 1;
  }
  out.append(text, copied);
  return out;
}

}  // namespace secret
