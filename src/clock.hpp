// What "now" is for the readers of logs, and the one reader and writer of
// RFC 3339 times.
//
// `clock` is a class of static functions rather than a namespace: <time.h>
// (pulled in by <chrono>, <thread> and most of the library) declares the C
// function ::clock, and a namespace may not share its name. Calls read the
// same either way: clock::now(), clock::parse(text), clock::Time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

struct clock {
  clock() = delete;

  /// A point in time: system time with nanoseconds, from 1970-01-01 UTC to
  /// the end of the nanosecond range (2262-04-11T23:47:16.854775807Z).
  using Time = std::chrono::system_clock::time_point;

  /// The time in $KESTRUNE_NOW (read afresh on every call, trimmed, parsed
  /// as by `parse`) when that is valid, else the system clock's time.
  static Time now();

  /// Reads "YYYY-MM-DD", "T" or " ", "HH:MM:SS", then nothing, "Z",
  /// "+00:00", or "." and digits optionally followed by "Z" or "+00:00", as
  /// UTC; nanoseconds kept (further digits dropped), a second of 60 read as
  /// 59, years from 1970. None for anything else, and for times past the end
  /// of Time's range.
  static std::optional<Time> parse(std::string_view text);

  /// `t` in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds cut, not rounded).
  static std::string format(Time t);

  /// Appends format(t) to `out`.
  static void format_to(std::string& out, Time t);
};
