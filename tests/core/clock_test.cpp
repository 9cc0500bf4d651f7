#include "core/clock.hpp"

#include <ctime>  // ::clock must not get in the way of clock::

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/clock_internal.hpp"
#include "support.hpp"

namespace {

using std::chrono::nanoseconds;

std::int64_t ns(const clock::Time& t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Seconds and nanoseconds since 1970 apart, for times past 64-bit nanoseconds.
std::pair<std::int64_t, std::int64_t> parts(const clock::Time& t) {
  return {clock::seconds(t), clock::nanos(t)};
}

constexpr std::int64_t S = 1'000'000'000;
constexpr std::int64_t t2024 = 1714564800;  // 2024-05-01T12:00:00Z

TEST(Clock, ParseAcceptsTheLenientForms) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", t2024 * S},
      {"2024-05-01 12:00:00Z", t2024 * S},
      {"2024-05-01T12:00:00", t2024 * S},
      {"2024-05-01T12:00:00+00:00", t2024 * S},
      {"2024-05-01T12:00:00.5", t2024 * S + 500'000'000},
      {"2024-05-01T12:00:00.123Z", t2024 * S + 123'000'000},
      {"2024-05-01T12:00:00.123456789+00:00", t2024 * S + 123'456'789},
      {"2024-05-01T12:00:00.1234567891234Z", t2024 * S + 123'456'789},  // extra digits dropped
      {"2024-05-01T12:00:00.000000001Z", t2024 * S + 1},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800 * S},
      {"2000-02-29T00:00:00Z", 951782400 * S},   // divisible by 400: leap
      {"2016-12-31T23:59:60Z", 1483228799 * S},  // leap second read as :59
      {"2016-12-31T23:59:60.25Z", 1483228799 * S + 250'000'000},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},  // the last of 64-bit nanoseconds
  };
  for (const auto& c : cases) {
    auto t = clock::parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(ns(*t), c.want) << c.text;
  }
  // Past 64-bit nanoseconds, to the end of the year 9999.
  struct Late {
    const char* text;
    std::int64_t secs, nanos;
  };
  const Late late[] = {
      {"2262-04-11T23:47:16.854775808Z", 9223372036, 854775808},
      {"2300-01-01T00:00:00Z", 10413792000, 0},
      {"9999-12-31T23:59:60.999999999Z", 253402300799, 999999999},
  };
  for (const auto& c : late) {
    auto t = clock::parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(parts(*t), std::pair(c.secs, c.nanos)) << c.text;
    EXPECT_EQ(*t, clock::from(c.secs, c.nanos)) << c.text;
    EXPECT_GT(*t, *clock::parse("2262-04-11T23:47:16.854775807Z")) << c.text;
  }
}

TEST(Clock, ParseRefusesEverythingElse) {
  for (const char* text : {
           "", "2024-05-01", "2024-05-01T12:00", "2024-05-01t12:00:00Z", "2024-05-01T12:00:00z",
           "2024-05-01T12:00:00+01:00", "2024-05-01T12:00:00-00:00", "2024-05-01T12:00:00.Z",
           "2024-05-01T12:00:00.", "2024-05-01T12:00:00.5+02:00", "2024-05-01T12:00:00ZZ",
           "2024-05-01T12:00:00Z ", " 2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5x",
           "1969-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "2024-04-31T00:00:00Z",
           "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-00-10T00:00:00Z",
           "2024-13-10T00:00:00Z", "2024-05-00T00:00:00Z", "2024-05-01T24:00:00Z",
           "2024-05-01T12:60:00Z", "2024-05-01T12:00:61Z", "2024-5-01T12:00:00Z",
           "+024-05-01T12:00:00Z", "2024-05-01T1a:00:00Z", "2024/05/01T12:00:00Z",
           "10000-01-01T00:00:00Z", "9999-12-32T00:00:00Z",
       })
    EXPECT_FALSE(clock::parse(text)) << '"' << text << '"';
}

TEST(Clock, ParseAgreesWithTimegmOnEveryDay) {
  // Checks the date arithmetic against libc.
  // Every day to 2262, then every 13th to the end of 9999.
  for (std::int64_t day = 0; day < 2'932'897; day += day < 106'750 ? 1 : 13) {
    std::time_t secs = static_cast<std::time_t>(day * 86400 + 45296);  // 12:34:56
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    auto t = clock::parse(text);
    ASSERT_TRUE(t) << text;
    ASSERT_EQ(parts(*t), (std::pair<std::int64_t, std::int64_t>(secs, 0))) << text;
    ASSERT_EQ(clock::format(*t), std::string(text) + ".000Z");
  }
}

TEST(Clock, FormatWritesUtcWithMilliseconds) {
  EXPECT_EQ(clock::format(clock::Time{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(clock::format(*clock::parse("2024-02-29T08:07:06.789999Z")), "2024-02-29T08:07:06.789Z");
  EXPECT_EQ(clock::format(*clock::parse("1999-12-31T23:59:59.999999999Z")), "1999-12-31T23:59:59.999Z");
  EXPECT_EQ(clock::format(clock::Time(nanoseconds(1'000'001))), "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(clock::format(*clock::parse("2300-06-15T01:02:03.456789Z")), "2300-06-15T01:02:03.456Z");
  EXPECT_EQ(clock::format(*clock::parse("9999-12-31T23:59:59.999999999Z")), "9999-12-31T23:59:59.999Z");
}

TEST(Clock, NowTakesKestruneNowWhenItParses) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  const Case pinned[] = {
      {"2024-05-01T12:00:00Z", t2024 * S},
      {"2024-05-01 12:00:00", t2024 * S},
      {"2024-05-01T12:00:00.25", t2024 * S + 250'000'000},
      {" \t2024-05-01T12:00:00Z\n", t2024 * S},
      {"\xC2\xA0\xE3\x80\x80" "2024-05-01T12:00:00Z\xE2\x80\xA8", t2024 * S},  // Unicode spaces
  };
  for (const auto& c : pinned) {
    testsupport::ScopedEnv now("KESTRUNE_NOW", c.value);
    EXPECT_EQ(ns(clock::now()), c.want) << c.value;
    EXPECT_EQ(ns(clock::now()), c.want) << c.value;  // on every call
  }
  {
    testsupport::ScopedEnv now("KESTRUNE_NOW", "2300-01-01T00:00:00Z");
    EXPECT_EQ(parts(clock::now()), (std::pair<std::int64_t, std::int64_t>(10413792000, 0)));
  }
  for (std::optional<std::string> bad :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"2024-05-01T12:00:00+02:00"},
        std::optional<std::string>{"1969-05-01T12:00:00Z"},
        std::optional<std::string>{"2024-04-31T12:00:00Z"},
        std::optional<std::string>{"\xFF" "2024-05-01T12:00:00Z"},
        std::optional<std::string>{"2024-05-01T12:00:00Z\xFF"}}) {
    testsupport::ScopedEnv now("KESTRUNE_NOW", bad);
    auto before = std::chrono::system_clock::now();
    auto got = clock::now();
    auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(before <= got && got <= after) << bad.value_or("(unset)");
  }
}

std::string shown(const std::optional<clock::Time>& t) {
  if (!t) return "none";
  return std::to_string(clock::seconds(*t)) + "s+" + std::to_string(clock::nanos(*t)) + "ns";
}

// Reads `text` with parse and with the general reader alone, and checks they
// agree, as the fast reader does when it reads the text at all. Whether the
// fast reader read it.
bool expect_read_as_by_the_general_reader(const std::string& text) {
  const auto want = clock_parts::parse_any(text);
  const auto fast = clock_parts::parse_written(text);
  EXPECT_EQ(shown(clock::parse(text)), shown(want)) << '"' << text << '"';
  if (fast) {
    EXPECT_EQ(shown(fast), shown(want)) << '"' << text << '"';
  }
  return fast.has_value();
}

TEST(Clock, ParseOfTheWrittenFormAgreesWithTheGeneralReader) {
  // Written-form texts at the edges of each field, each byte just outside
  // the digits, and near-copies of the form that only the general reader reads.
  struct Case {
    const char* text;
    bool fast;  // read by the fast reader
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00.000Z", true},
      {"1970-01-01T00:00:00.000Z", true},
      {"9999-12-31T23:59:59.999Z", true},
      {"2016-12-31T23:59:60.500Z", true},   // leap second read as :59
      {"2024-02-29T08:07:06.789Z", true},
      {"2000-02-29T00:00:00.000Z", true},
      {"2262-04-11T23:47:16.854Z", true},
      {"2262-04-11T23:47:17.000Z", true},   // past 64-bit nanoseconds
      {"2024-01-31T00:00:00.000Z", true},
      {"2024-04-30T00:00:00.000Z", true},
      {"2024-12-31T00:00:00.000Z", true},
      {"1969-12-31T23:59:59.999Z", false},  // before 1970
      {"0000-01-01T00:00:00.000Z", false},
      {"2023-02-29T00:00:00.000Z", false},  // no leap year
      {"2100-02-29T00:00:00.000Z", false},
      {"1900-02-29T00:00:00.000Z", false},
      {"2024-02-30T00:00:00.000Z", false},
      {"2024-04-31T00:00:00.000Z", false},
      {"2024-00-10T00:00:00.000Z", false},
      {"2024-13-10T00:00:00.000Z", false},
      {"2024-05-00T00:00:00.000Z", false},
      {"2024-05-32T00:00:00.000Z", false},
      {"2024-05-01T24:00:00.000Z", false},
      {"2024-05-01T12:60:00.000Z", false},
      {"2024-05-01T12:00:61.000Z", false},
      {"2024-05-01T12:00:00.00:Z", false},  // ':' and '/' border the digits
      {"2024-05-01T12:00:00./00Z", false},
      {"2024-05-01T12:00:0:.000Z", false},
      {"2024-05-01T1/:00:00.000Z", false},
      {"2024-05-01T12:00:00.0?0Z", false},
      {"2024-05-01T12:00:00.0@0Z", false},
      {"2024-05-01T12:00:00.0\x80" "0Z", false},
      {"2024-05-01T12:00:00.0\xB5" "0Z", false},
      {"2024-05-01T12:00:00.0\xFF" "0Z", false},
      {"\xB2" "024-05-01T12:00:00.000Z", false},
      {"2024-05-01T12:00:00.000z", false},
      {"2024-05-01t12:00:00.000Z", false},
      {"2024-05-01T12:00:00,000Z", false},
      {"2024/05-01T12:00:00.000Z", false},
      {"2024-05-01T12-00:00.000Z", false},
      {"2024-05-01T12:00:00.000 ", false},
      {"2024-05-01 12:00:00.000Z", false},  // forms the general reader reads
      {"2024-05-01T12:00:00.000+00:00", false},
      {"2024-05-01T12:00:00.0000Z", false},
      {"2024-05-01T12:00:00.00Z", false},
      {"2024-05-01T12:00:00.000", false},
      {"2024-05-01T12:00:00.123456789Z", false},
      {"2024-05-01T12:00:00Z", false},
      {"2024-05-01T12:00:00.000ZZ", false},
      {"", false},
  };
  // Each from the state of a thread that has read no time yet.
  for (const Case& c : cases) {
    clock_parts::forget_minute();
    EXPECT_EQ(expect_read_as_by_the_general_reader(c.text), c.fast) << '"' << c.text << '"';
  }
  // A NUL inside, which a C string could not hold.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string text = "2024-05-01T12:00:00.000Z";
    text[at] = '\0';
    clock_parts::forget_minute();
    EXPECT_FALSE(expect_read_as_by_the_general_reader(text)) << at;
  }
  // A minute of NUL bytes, first on a thread and after a time was read.
  const std::string nul_minute("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0:00.000Z", 24);
  for (const char* before : {"", "2024-05-01T12:00:00.000Z"}) {
    clock_parts::forget_minute();
    static_cast<void>(clock::parse(before));
    EXPECT_FALSE(expect_read_as_by_the_general_reader(nul_minute)) << '"' << before << '"';
  }

  // Random texts of the written form: any time that format writes, fields at
  // random (valid or not), written times with a byte changed, dropped or
  // added, and texts that keep the date or the minute of the text before
  // (which the fast reader may have kept), or only their bytes.
  std::mt19937_64 rng(20261213);
  auto in = [&](unsigned low, unsigned high) {
    return low + static_cast<unsigned>(rng() % (high - low + 1));
  };
  constexpr std::int64_t last_second = 253402300799;  // 9999-12-31T23:59:59Z
  std::size_t fast = 0, refused = 0;
  std::string previous = "2024-05-01T12:00:00.000Z";
  for (int n = 0; n < 300'000; ++n) {
    const clock::Time t = clock::from(static_cast<std::int64_t>(rng() % (last_second + 1)),
                                      static_cast<std::int64_t>(rng() % 1'000'000'000));
    std::string text = clock::format(t);
    char buf[32];
    switch (n % 6) {
      case 0:
        ASSERT_TRUE(expect_read_as_by_the_general_reader(text)) << text;
        ASSERT_EQ(clock::format(*clock::parse(text)), text);
        break;
      case 1:
        // Each field at random from a little beyond its range.
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", in(1960, 9999),
                      in(0, 13), in(0, 32), in(0, 25), in(0, 61), in(0, 62), in(0, 999));
        text = buf;
        break;
      case 2:
        text[rng() % text.size()] = static_cast<char>(rng() % 256);
        break;
      case 3: {
        const std::size_t at = rng() % (text.size() + 1);
        if (rng() % 2 && at < text.size())
          text.erase(at, 1);
        else
          text.insert(at, 1, "0123456789-:.TZ "[rng() % 16]);
        break;
      }
      case 4:
        // The minute before, a second and milliseconds at random.
        std::snprintf(buf, sizeof buf, ":%02u.%03uZ", in(0, 62), in(0, 999));
        text = previous.substr(0, 16) + buf;
        if (rng() % 4 == 0) text[16 + rng() % 8] = "0123456789-:.TZ "[rng() % 16];
        break;
      default:
        // The date before, a time at random.
        std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u.%03uZ", in(0, 25), in(0, 61), in(0, 62),
                      in(0, 999));
        text = previous.substr(0, 10) + buf;
        break;
    }
    if (expect_read_as_by_the_general_reader(text))
      ++fast;
    else
      refused += !clock_parts::parse_any(text);
    previous = text;
  }
  // Each kind of text left some readable and made some unreadable.
  EXPECT_GT(fast, 100'000u);
  EXPECT_GT(refused, 50'000u);
}

}  // namespace
