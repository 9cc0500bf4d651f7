// What "now" is for the readers of logs, and the one reader and writer of
// RFC 3339 times.
//
// `clock` is a class of static functions rather than a namespace: <time.h>
// (pulled in by <chrono>, <thread> and most of the library) declares the C
// function ::clock, and a namespace may not share its name. Calls read the
// same either way: clock::now(), clock::parse(text), clock::Time.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

struct clock {
  clock() = delete;

  class Count;

  /// Nanoseconds counted in 128 bits: 64 end in 2262, and times run to the
  /// end of the year 9999.
  using Nanos = std::chrono::duration<Count, std::nano>;

  /// A point in time: system time with nanoseconds since 1970-01-01 UTC. The
  /// system clock's time points convert to it; back takes a time_point_cast
  /// (which wraps after 2262); seconds() and nanos() read it whole.
  using Time = std::chrono::time_point<std::chrono::system_clock, Nanos>;

  /// Whole seconds of `t` since 1970-01-01 UTC (rounded down).
  static std::int64_t seconds(Time t);

  /// The nanoseconds of `t` within its second, 0 to 999,999,999.
  static std::int64_t nanos(Time t);

  /// The time `secs` seconds and `nanos` nanoseconds after 1970-01-01 UTC.
  static Time from(std::int64_t secs, std::int64_t nanos);

  /// The time in $KESTRUNE_NOW (read afresh on every call, trimmed, parsed
  /// as by `parse`) when that is valid, else the system clock's time.
  static Time now();

  /// Reads "YYYY-MM-DD", "T" or " ", "HH:MM:SS", then nothing, "Z",
  /// "+00:00", or "." and digits optionally followed by "Z" or "+00:00", as
  /// UTC; nanoseconds kept (further digits dropped), a second of 60 read as
  /// 59, years 1970 to 9999. None for anything else.
  static std::optional<Time> parse(std::string_view text);

  /// `t` in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds cut, not rounded).
  static std::string format(Time t);

  /// Appends format(t) to `out`.
  static void format_to(std::string& out, Time t);
};

/// A signed 128-bit integer that std::chrono counts with, as it does with the
/// built-in integers (which it mixes it with), and that streams print.
class clock::Count {
 public:
  using Value = __int128;

  constexpr Count() = default;
  constexpr Count(std::int64_t v) : v_(v) {}
  constexpr Count(int v) : v_(v) {}
  static constexpr Count of(Value v) {
    Count c;
    c.v_ = v;
    return c;
  }
  constexpr Value value() const { return v_; }
  constexpr explicit operator std::int64_t() const { return static_cast<std::int64_t>(v_); }
  constexpr explicit operator std::uint64_t() const { return static_cast<std::uint64_t>(v_); }
  constexpr explicit operator double() const { return static_cast<double>(v_); }

  friend constexpr auto operator<=>(Count, Count) = default;
  friend constexpr bool operator==(Count, Count) = default;
  friend constexpr Count operator+(Count a, Count b) { return of(a.v_ + b.v_); }
  friend constexpr Count operator-(Count a, Count b) { return of(a.v_ - b.v_); }
  friend constexpr Count operator*(Count a, Count b) { return of(a.v_ * b.v_); }
  friend constexpr Count operator/(Count a, Count b) { return of(a.v_ / b.v_); }
  friend constexpr Count operator%(Count a, Count b) { return of(a.v_ % b.v_); }
  constexpr Count operator-() const { return of(-v_); }
  constexpr Count operator+() const { return *this; }
  constexpr Count& operator+=(Count o) { v_ += o.v_; return *this; }
  constexpr Count& operator-=(Count o) { v_ -= o.v_; return *this; }
  constexpr Count& operator*=(Count o) { v_ *= o.v_; return *this; }
  constexpr Count& operator/=(Count o) { v_ /= o.v_; return *this; }
  constexpr Count& operator%=(Count o) { v_ %= o.v_; return *this; }
  constexpr Count& operator++() { ++v_; return *this; }
  constexpr Count& operator--() { --v_; return *this; }
  constexpr Count operator++(int) { return of(v_++); }
  constexpr Count operator--(int) { return of(v_--); }

  /// In decimal.
  friend std::ostream& operator<<(std::ostream& os, Count c) {
    char buf[48];
    char* p = buf + sizeof buf;
    unsigned __int128 u = c.v_ < 0 ? -static_cast<unsigned __int128>(c.v_)
                                   : static_cast<unsigned __int128>(c.v_);
    do *--p = static_cast<char>('0' + static_cast<int>(u % 10)); while (u /= 10);
    if (c.v_ < 0) *--p = '-';
    return os.write(p, buf + sizeof buf - p);
  }

 private:
  Value v_ = 0;
};

template <>
struct std::common_type<clock::Count, long> { using type = clock::Count; };
template <>
struct std::common_type<long, clock::Count> { using type = clock::Count; };
template <>
struct std::common_type<clock::Count, long long> { using type = clock::Count; };
template <>
struct std::common_type<long long, clock::Count> { using type = clock::Count; };
template <>
struct std::common_type<clock::Count, int> { using type = clock::Count; };
template <>
struct std::common_type<int, clock::Count> { using type = clock::Count; };

template <>
struct std::numeric_limits<clock::Count> : std::numeric_limits<long> {
  static constexpr int digits = 127;
  static constexpr clock::Count min() noexcept { return clock::Count::of(lowest_value()); }
  static constexpr clock::Count lowest() noexcept { return min(); }
  static constexpr clock::Count max() noexcept { return clock::Count::of(~lowest_value()); }

 private:
  static constexpr clock::Count::Value lowest_value() {
    return static_cast<clock::Count::Value>(static_cast<unsigned __int128>(1) << 127);
  }
};
