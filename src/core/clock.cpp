#include "core/clock.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/clock_internal.hpp"
#include "core/utf8.hpp"

namespace {

// Reads n digits at s[i..]; false when one is not a digit.
inline bool digits(std::string_view s, std::size_t i, std::size_t n, int& out) {
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    unsigned d = static_cast<unsigned char>(s[i + k]) - '0';
    if (d > 9) return false;
    v = v * 10 + static_cast<int>(d);
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr unsigned days_in_month(int y, int m) {
  constexpr unsigned char days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Unicode white space (the White_Space property) at the start of s: its
// length in bytes, or 0.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;
  }
  if (s.size() >= 3) {
    unsigned cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[1]) & 0x3Fu) << 6 |
                  (static_cast<unsigned char>(s[2]) & 0x3Fu);
    if ((c & 0xF0) != 0xE0) return 0;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202F || cp == 0x205F || cp == 0x3000)
      return 3;
  }
  return 0;
}

// The same at the end of s.
std::size_t space_at_end(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  std::size_t n = space_at_start(s.substr(start));
  return n == s.size() - start ? n : 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

inline void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Checks of 8 bytes read as one little-endian word against a pattern in
// which 'd' stands for a decimal digit and every other byte for itself.
struct Word {
  std::uint64_t fixed_mask = 0;  // 0xFF at fixed bytes, 0xF0 at digits
  std::uint64_t fixed = 0;       // the fixed bytes, 0x30 at digits
  std::uint64_t six = 0;         // 0x06 at digits
  std::uint64_t high = 0;        // 0xF0 at digits
  std::uint64_t digit = 0;       // 0xFF at digits
  std::uint64_t zero = 0;        // '0' at digits

  constexpr explicit Word(const char (&pattern)[9]) {
    for (int k = 0; k < 8; ++k) {
      const int at = 8 * k;
      if (pattern[k] == 'd') {
        fixed_mask |= std::uint64_t{0xF0} << at;
        fixed |= std::uint64_t{0x30} << at;
        six |= std::uint64_t{0x06} << at;
        high |= std::uint64_t{0xF0} << at;
        digit |= std::uint64_t{0xFF} << at;
        zero |= std::uint64_t{'0'} << at;
      } else {
        fixed_mask |= std::uint64_t{0xFF} << at;
        fixed |= std::uint64_t{static_cast<unsigned char>(pattern[k])} << at;
      }
    }
  }

  // Whether `w` matches: the fixed bytes equal, and the digits' bytes 0x30
  // to 0x39 (high half 3, and still 3 after adding 6).
  constexpr bool matches(std::uint64_t w) const {
    return ((w & fixed_mask) == fixed) & (((w + six) & high) == (fixed & high));
  }

  // Of `w` (which matches), the number of the digits at bytes k and k + 1 in
  // byte k, when both are digits; other bytes hold no number.
  constexpr std::uint64_t pairs(std::uint64_t w) const {
    const std::uint64_t d = (w - zero) & digit;  // each byte at most 9
    return d * 10 + (d >> 8);                    // each byte at most 99: no carry
  }
};

constexpr Word date_word("dddd-dd-"), day_time_word("ddTdd:dd"), seconds_word(":dd.dddZ");

inline std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Byte k of `w`, as a number.
constexpr unsigned byte(std::uint64_t w, int k) {
  return static_cast<unsigned>(w >> (8 * k)) & 0xFF;
}

// The seconds since 1970 at the start of the minute "YYYY-MM-DDTHH:MM" in
// words `w0` and `w1`, or -1 when that is no valid minute.
constexpr std::int64_t minute_start(std::uint64_t w0, std::uint64_t w1) {
  if (!(date_word.matches(w0) & day_time_word.matches(w1))) return -1;
  const std::uint64_t p0 = date_word.pairs(w0), p1 = day_time_word.pairs(w1);
  const unsigned year = byte(p0, 0) * 100 + byte(p0, 2), month = byte(p0, 5),
                 day = byte(p1, 0), hour = byte(p1, 3), minute = byte(p1, 6);
  if (year < 1970 || month - 1 > 11 ||
      day - 1 >= days_in_month(static_cast<int>(year), static_cast<int>(month)) || hour > 23 ||
      minute > 59)
    return -1;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

// The 8 bytes at `at` of `text` as one little-endian word, at compile time.
constexpr std::uint64_t word_of(const char (&text)[17], int at) {
  std::uint64_t w = 0;
  for (int k = 7; k >= 0; --k) w = w << 8 | static_cast<unsigned char>(text[at + k]);
  return w;
}

// The last minute read on this thread: the lines of a log come in time
// order, most in the minute of the line before. It always holds a valid
// minute's text and its start, so that a text matching it is one the
// general reader reads too, whatever came before.
struct LastMinute {
  std::uint64_t w0 = word_of("1970-01-01T00:00", 0), w1 = word_of("1970-01-01T00:00", 8);
  std::int64_t start = 0;
};
thread_local LastMinute last_minute;
static_assert(minute_start(LastMinute{}.w0, LastMinute{}.w1) == LastMinute{}.start);

// clock_parts::parse_written, which clock::parse inlines.
inline std::optional<clock::Time> read_written(std::string_view s) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (s.size() != 24) return std::nullopt;
  const std::uint64_t w2 = word_at(s.data() + 16);
  if (!seconds_word.matches(w2)) return std::nullopt;
  const std::uint64_t p2 = seconds_word.pairs(w2);
  const unsigned second = byte(p2, 1), milli = byte(w2 - seconds_word.zero, 4) * 100 + byte(p2, 5);
  if (second > 60) return std::nullopt;

  const std::uint64_t w0 = word_at(s.data()), w1 = word_at(s.data() + 8);
  LastMinute& last = last_minute;
  if (w0 != last.w0 || w1 != last.w1) {
    const std::int64_t start = minute_start(w0, w1);
    if (start < 0) return std::nullopt;
    last = {w0, w1, start};
  }
  return clock::from(last.start + (second == 60 ? 59 : second), std::int64_t{milli} * 1'000'000);
}

}  // namespace

std::optional<clock::Time> clock_parts::parse_written(std::string_view s) {
  return read_written(s);
}

void clock_parts::forget_minute() { last_minute = LastMinute{}; }

std::optional<clock::Time> clock::parse(std::string_view s) {
  if (auto t = read_written(s)) return t;
  return clock_parts::parse_any(s);
}

std::optional<clock::Time> clock_parts::parse_any(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS is 19 bytes.
  if (s.size() < 19) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  if (year < 1970 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;
  if (second == 60) second = 59;

  std::int64_t nanos = 0;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t first = i;
    std::int64_t scale = 100'000'000;
    while (i < s.size() && static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0') <= 9) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == first) return std::nullopt;
  }
  std::string_view rest = s.substr(i);
  if (!rest.empty() && rest != "Z" && rest != "+00:00") return std::nullopt;

  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second;
  return clock::from(secs, nanos);
}

std::int64_t clock::seconds(Time t) {
  return static_cast<std::int64_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::int64_t clock::nanos(Time t) {
  const auto n = t.time_since_epoch().count().value() % 1'000'000'000;
  return static_cast<std::int64_t>(n < 0 ? n + 1'000'000'000 : n);
}

clock::Time clock::from(std::int64_t secs, std::int64_t nanos) {
  return Time(Nanos(Count::of(static_cast<Count::Value>(secs) * 1'000'000'000 + nanos)));
}

clock::Time clock::now() {
  if (const char* v = std::getenv("KESTRUNE_NOW")) {
    std::string_view text(v);
    if (json::valid_utf8(text))
      if (auto t = parse(trim_unicode_space(text))) return *t;
  }
  return std::chrono::system_clock::now();
}

void clock::format_to(std::string& out, Time t) {
  using namespace std::chrono;
  const std::int64_t ms = floor<milliseconds>(t.time_since_epoch()).count();
  std::int64_t days = ms >= 0 ? ms / 86'400'000 : (ms - 86'399'999) / 86'400'000;
  std::int64_t in_day = ms - days * 86'400'000;
  Civil c = civil_from_days(days);
  char buf[24];
  std::int64_t y = c.year < 0 ? 0 : c.year > 9999 ? 9999 : c.year;
  buf[0] = static_cast<char>('0' + y / 1000);
  buf[1] = static_cast<char>('0' + y / 100 % 10);
  buf[2] = static_cast<char>('0' + y / 10 % 10);
  buf[3] = static_cast<char>('0' + y % 10);
  buf[4] = '-';
  put2(buf + 5, c.month);
  buf[7] = '-';
  put2(buf + 8, c.day);
  buf[10] = 'T';
  unsigned secs = static_cast<unsigned>(in_day / 1000);
  put2(buf + 11, secs / 3600);
  buf[13] = ':';
  put2(buf + 14, secs / 60 % 60);
  buf[16] = ':';
  put2(buf + 17, secs % 60);
  buf[19] = '.';
  unsigned milli = static_cast<unsigned>(in_day % 1000);
  buf[20] = static_cast<char>('0' + milli / 100);
  put2(buf + 21, milli % 100);
  buf[23] = 'Z';
  out.append(buf, sizeof buf);
}

std::string clock::format(Time t) {
  std::string out;
  format_to(out, t);
  return out;
}
