#include "core/clock.hpp"

#include <ctime>  // ::clock must not get in the way of clock::

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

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

}  // namespace
