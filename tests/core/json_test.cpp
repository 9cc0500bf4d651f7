/*
 * Tests the json module's general reader and writer: parse, parse_keeping_numbers, the event
 * reader read with its Handler and Builder, and the writers dump, dump_pretty and put_string.
 * Cases cover escaping and UTF-8 repair on output, and key order with duplicates. On input they
 * cover the depth limit, NUL bytes, raw control characters, lone surrogate escapes and invalid
 * UTF-8 with its byte offset. Numbers get the most weight: which values become unsigned, signed or
 * floating, correct rounding at a double's edges, infinities beyond its range, and numbers kept as
 * their text so dump_pretty writes them back unchanged. A random test checks every generated
 * number against std::strtoull, std::strtoll and std::strtod and a regex of the JSON number
 * grammar.
 */
#include "core/json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace {

TEST(Json, DumpEscapesOnlyWhatItMust) {
  json::Value v = json::Value::object();
  // The input holds every kind of byte the writer might treat specially: short-escaped controls,
  // another control byte, '/', a two-byte letter, DEL, a quote and a backslash.
  v["t"] = std::string("a\nb\tc\x01/é\x7f\"\\\b\f\r");
  EXPECT_EQ(json::dump(v), "{\"t\":\"a\\nb\\tc\\u0001/é\x7f\\\"\\\\\\b\\f\\r\"}");
}

TEST(Json, DumpReplacesInvalidUtf8) {
  json::Value v = std::string("a\xff" "b");
  // The stray byte is replaced by the UTF-8 encoding of U+FFFD, while the bytes around it are
  // kept.
  EXPECT_EQ(json::dump(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, PutStringWritesWhatDumpWrites) {
  for (std::string s : {std::string(""), std::string("plain"), std::string("a\nb\tc\x01/é\x7f\"\\\b\f\r"),
                        std::string("a\xff" "b"), std::string("\xe2\x80"), std::string("\x00\x1f", 2),
                        std::string("\u201cquoted\u201d")}) {
    // Starting from "[" shows that put_string appends to what is already in the buffer.
    std::string out = "[";
    json::put_string(out, s);
    EXPECT_EQ(out, "[" + json::dump(json::Value(s))) << s;
  }
}

TEST(Json, ParseKeepsOrderAndLastDuplicateAtFirstPlace) {
  auto v = json::parse(R"( {"b":1, "a":2, "b":3} )");
  ASSERT_TRUE(v);
  // The repeated key "b" takes its last value, 3, but keeps the position where it first appeared.
  EXPECT_EQ(json::dump(*v), R"({"b":3,"a":2})");
}

TEST(Json, DuplicatesInLargeObjectsStayLinear) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Forty distinct keys k0 to k39 are followed by a repeat of k3. The object must keep 40 members,
  // take the new value for k3 and still start with k0.
  text += "\"k3\":\"again\"}";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 40u);
  EXPECT_EQ((*v)["k3"], "again");
  EXPECT_EQ(v->begin().key(), "k0");
}

TEST(Json, Numbers) {
  // 0 is unsigned and -1 is signed, and both 64-bit extremes stay exact. One past the unsigned
  // maximum falls back to a double, as does 1.0 even though its value is whole.
  auto v = json::parse("[0,-1,18446744073709551615,-9223372036854775808,1.5,18446744073709551616,1.0]");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_EQ((*v)[2].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ((*v)[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)[4].is_number_float());
  EXPECT_TRUE((*v)[5].is_number_float());
  EXPECT_TRUE((*v)[6].is_number_float());
}

TEST(Json, KeptNumbersAreWrittenBackAsTheyStand) {
  struct Case {
    const char* text;
    bool kept;  // whether the number is held as its text
  };
  const Case cases[] = {
      {"12345678901234567890123", true}, {"1e3", true},    {"-0", true},
      {"1.50", true},                    {"2.5E-3", true}, {"1E+2", true},
      {"1e-400", true},                  {"0.1000000000000000055511151231257827", true},
      {"0", false},                      {"-2", false},    {"18446744073709551615", false},
      {"1.5", false},                    {"-0.0", false},  {"1e+22", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each number appears both as a member and inside an array, in the two-space layout
    // dump_pretty produces; the doubled braces are fmt's escape for a literal brace.
    const std::string text = fmt::format("{{\n  \"n\": {},\n  \"l\": [\n    {}\n  ]\n}}", c.text, c.text);
    auto value = json::parse_keeping_numbers(text);
    ASSERT_TRUE(value) << value.error();
    // A kept number is held only as its text, so it is not a number value, and number_text_of
    // returns that text.
    EXPECT_EQ(json::number_text_of((*value)["n"]).has_value(), c.kept);
    EXPECT_EQ((*value)["n"].is_number(), !c.kept);
    EXPECT_EQ(json::dump_pretty(*value), text);
  }
  // The rules of parse hold, and values without kept numbers are written as
  // nlohmann writes them.
  EXPECT_FALSE(json::parse_keeping_numbers("{\"a\": 1e3,}"));
  EXPECT_FALSE(json::parse_keeping_numbers(std::string(200, '[') + "1e3" + std::string(200, ']')));
  const auto plain = json::parse(
      R"({"a": {}, "b": [], "c": [1, {"d": [null, true, "x\u0001é"]}], "e": 1.25, "é\n": {"f": [[]]}})");
  ASSERT_TRUE(plain);
  // Without kept numbers, dump_pretty's output must equal the library's own dump with an indent of
  // 2.
  EXPECT_EQ(json::dump_pretty(*plain), plain->dump(2));
  EXPECT_EQ(json::dump_pretty(json::Value(3)), "3");
}

TEST(Json, RefusesMalformedAndDeepInput) {
  const char* bad[] = {"", " ", "{", "{\"a\":1} x", "[1,]", "\"\\ud800\"", "\"a\tb\"",
                       "01", "nul", "{\"a\" 1}"};
  for (const char* text : bad) EXPECT_FALSE(json::parse(text)) << text;
  // The view is five bytes long and has a NUL between two objects, so the NUL must not be taken as
  // the end of the text.
  EXPECT_FALSE(json::parse(std::string_view("{}\0{}", 5)));

  // 127 levels of nesting are accepted, and 128 are refused with a message naming the limit.
  std::string ok(127, '['), deep(128, '[');
  ok += std::string(127, ']');
  deep += std::string(128, ']');
  EXPECT_TRUE(json::parse(ok));
  auto refused = json::parse(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nesting deeper than 127 levels");
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(10'000'000, '[')));
}

TEST(Json, InvalidUtf8IsRefusedWhereverItStands) {
  // In a key, in a value, at the end of a long text, after valid
  // multi-byte characters: a text that is not UTF-8 is not JSON.
  const std::string pad(40, 'x');
  struct Case { std::string text; std::size_t at; };
  const Case cases[] = {
      {"{\"k\xc3\":\"v\"}", 3},
      {"{\"k\":\"v\xe2\x82\"}", 7},
      {"{\"" + pad + "\":\"" + pad + "\",\"b\":[\"\xff\",\"\xc3\xa9\"]}", 93},
      {"[\"\xc3\xa9\xe2\x82\xac" + pad + "\xed\xa0\x80\"]", 47},  // an encoded surrogate
      {"[\"\xc0\x80\"]", 2},                                       // an overlong NUL
      {"[1,2]\xff", 5},                                             // outside any string
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), fmt::format("invalid UTF-8 at byte {}", c.at)) << c.text;
  }
  // A 40-byte key ending in a multi-byte letter and a four-byte character in a value are valid
  // UTF-8 and must be accepted intact.
  auto v = json::parse("{\"" + pad + "\xc3\xa9\":[\"\xf0\x9f\x98\x80\"]}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[pad + "\xc3\xa9"][0], "\xf0\x9f\x98\x80");
}

TEST(Json, LoneSurrogateEscapesAreRefused) {
  // A lone surrogate, low or high, in either case of its hex digits, in a
  // key or a value, names no character; a whole pair does.
  for (const char* text : {R"(["\udc00"])", R"(["\uDFFF x"])", R"({"\udc01":1})", R"(["\ud800"])",
                           R"(["\uD83D x"])", R"(["\ude00\ud83d"])", R"(["\ud83d\u00e9"])"}) {
    auto v = json::parse(text);
    ASSERT_FALSE(v) << text;
    // The check is on the start of the message only, since text may follow it.
    EXPECT_TRUE(v.error().starts_with("The surrogate pair in string is invalid.")) << v.error();
  }
  auto v = json::parse(R"(["\ud83d\ude00","\u00e9",{"\\udc00":"\\ud800"}])");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::parse("[\"\xF0\x9F\x98\x80\",\"\xC3\xA9\",{\"\\\\udc00\":\"\\\\ud800\"}]").value());
}

TEST(Json, RawControlCharactersAreRefusedWhereverTheyStand) {
  // Every control character, raw inside a string, at every place within a
  // block of sixteen bytes and in a key; JSON's white space between tokens
  // stands.
  for (int c = 1; c < 0x20; ++c) {
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string text = "[\"" + std::string(before, 'a') + static_cast<char>(c) + "bcdefghijklmnopqrstuvwxyz\"]";
      EXPECT_FALSE(json::parse(text)) << "control " << c << " after " << before;
      // The substring is the string body with its closing quote, so the same control byte lands
      // inside a key.
      EXPECT_FALSE(json::parse("{\"" + text.substr(2, text.size() - 3) + ":1}"))
          << "control " << c << " after " << before << " in a key";
    }
  }
  // Tab, CR, LF and spaces between tokens are accepted, and DEL raw inside a string is not a
  // control character here.
  EXPECT_TRUE(json::parse("\t[\r\n1 ,\t\"\x7f\"]\n"));
}

TEST(JsonNumbers, ReadAsTheNearestDoubleOrExactInteger) {
  struct Case { std::string_view text; std::string_view kind; double value; };
  const Case cases[] = {
      // Long decimals that once read out of bounds.
      {"1.00000000000000000000001e-344", "float", 0.0},
      {"-1.00000000000000000000001e-344", "float", -0.0},
      {"1.000000000000000000000000000000000000000000000000000000001e-330", "float", 0.0},
      {"4.9406564584124654e-324", "float", 4.9406564584124654e-324},
      {"2.4703282292062328e-324", "float", 4.9406564584124654e-324},
      {"2.4703282292062327e-324", "float", 0.0},
      {"1.7976931348623157e308", "float", 1.7976931348623157e308},
      {"1.7976931348623159e308", "float", HUGE_VAL},
      {"0.1", "float", 0.1},
      {"-0.0", "float", -0.0},
      {"1e0", "float", 1.0},
      {"123456789012345678901234567890", "float", 1.2345678901234568e+29},
      {"18446744073709551616", "float", 18446744073709551616.0},
      {"-9223372036854775809", "float", -9223372036854775808.0},
      {"18446744073709551615", "unsigned", 18446744073709551615.0},
      {"-9223372036854775808", "integer", -9223372036854775808.0},
      {"-0", "unsigned", 0.0},
      {"0", "unsigned", 0.0},
      {"-7", "integer", -7.0},
  };
  for (const Case& c : cases) {
    auto v = json::parse("[" + std::string(c.text) + "]");
    ASSERT_TRUE(v) << c.text;
    const json::Value& n = (*v)[0];
    // The kind is tested unsigned first, so a value that is both unsigned and integer counts as
    // unsigned.
    const std::string_view kind = n.is_number_unsigned() ? "unsigned"
                                  : n.is_number_integer() ? "integer"
                                                          : "float";
    EXPECT_EQ(kind, c.kind) << c.text;
    if (kind == "unsigned") {
      EXPECT_EQ(static_cast<double>(n.get<std::uint64_t>()), c.value) << c.text;
    }
    if (kind == "integer") {
      EXPECT_EQ(static_cast<double>(n.get<std::int64_t>()), c.value) << c.text;
    }
    if (kind == "float") {
      EXPECT_EQ(n.get<double>(), c.value) << c.text;
      // The sign bit is compared separately because -0.0 == 0.0 holds under EXPECT_EQ.
      EXPECT_EQ(std::signbit(n.get<double>()), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(Json, NumbersBeyondADoublesRangeAreJson) {
  // The tokenizer's own check refuses them; they read as infinities, and
  // are kept as they stand. Whatever else the text holds reads as usual,
  // and what isn't JSON around them is still refused.
  const std::string big = "1" + std::string(400, '0');
  // Key "a" is a string that only looks like numbers, with an escaped quote inside. The numbers
  // are 1e3, -1e309, 2.5, the 401-digit big, 1e400000, 1e309 and 12, seven in all.
  const std::string text = R"({"a": "1e999 \"1e999", "b": [1e3, -1e309, 2.5],)"
                           R"( "c": )" + big + R"(, "d": {"e": 1e400000}, "f": 1e309, "g": 12})";
  auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["a"], "1e999 \"1e999");
  EXPECT_EQ((*v)["b"][0].get<double>(), 1000.0);
  EXPECT_EQ((*v)["b"][1].get<double>(), -HUGE_VAL);
  EXPECT_EQ((*v)["b"][2].get<double>(), 2.5);
  EXPECT_EQ((*v)["c"].get<double>(), HUGE_VAL);
  EXPECT_EQ((*v)["d"]["e"].get<double>(), HUGE_VAL);
  EXPECT_EQ((*v)["g"].get<std::uint64_t>(), 12u);
  EXPECT_EQ(v->size(), 6u);
  // Each token once, in order.
  struct Count : json::Builder {
    int numbers = 0;
    bool floating(double d) override { return ++numbers, Builder::floating(d); }
    bool unsigned_integer(std::uint64_t u) override { return ++numbers, Builder::unsigned_integer(u); }
  } count;
  ASSERT_TRUE(json::read(text, count));
  EXPECT_EQ(count.numbers, 7);
  EXPECT_EQ(json::dump(count.take()), json::dump(*v));

  // In the pretty text, 1e309 and the negative 401-digit number are kept as their text and must be
  // written back byte for byte.
  const std::string pretty = "{\n  \"x\": 1e309,\n  \"y\": [\n    -" + big + "\n  ]\n}";
  auto kept = json::parse_keeping_numbers(pretty);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(json::number_text_of((*kept)["x"]), "1e309");
  EXPECT_EQ(json::dump_pretty(*kept), pretty);

  // Malformed input around an out-of-range number is refused by both parse and
  // parse_keeping_numbers.
  for (const char* bad : {"[1e999,]", "[1e999 1]", "[01e999]", "{\"a\": 1e999", "[1e999x]", "[1.e999]"}) {
    EXPECT_FALSE(json::parse(bad)) << bad;
    EXPECT_FALSE(json::parse_keeping_numbers(bad)) << bad;
  }
}

/// Collects the numbers of a text with their kinds.
struct NumberTape : json::Handler {
  // Each number's kind ('i', 'u' or 'f') in order of reading, with the double for 'f'. The exact
  // integers go to the two vectors below, in their own order.
  std::vector<std::pair<char, double>> numbers;
  std::vector<std::uint64_t> unsigned_values;
  std::vector<std::int64_t> integer_values;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool integer(std::int64_t i) override {
    integer_values.push_back(i);
    numbers.emplace_back('i', 0.0);
    return true;
  }
  bool unsigned_integer(std::uint64_t u) override {
    unsigned_values.push_back(u);
    numbers.emplace_back('u', 0.0);
    return true;
  }
  bool floating(double d) override {
    numbers.emplace_back('f', d);
    return true;
  }
  bool string(std::string_view) override { return true; }
  bool key(std::string_view) override { return true; }
  bool start_object() override { return true; }
  bool end_object() override { return true; }
  bool start_array() override { return true; }
  bool end_array() override { return true; }
};

/// A random number text: mostly valid JSON numbers of every shape, long
/// digit runs and exponents at a double's edges among them, and some with a
/// byte changed.
std::string random_number(std::mt19937& rng) {
  // With lead set, the first digit is 1 to 9, so the integer part never has a leading zero unless
  // it is "0" alone.
  auto digits = [&](std::size_t n, bool lead) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
      s += static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10));
    return s;
  };
  // Draws a length band: 1 to 3 digits, 15 to 20 (around where 64-bit integers run out), 20 to 59,
  // or up to 800.
  auto length = [&] {
    switch (rng() % 4) {
      case 0: return std::size_t{1} + rng() % 3;
      case 1: return std::size_t{15} + rng() % 6;
      case 2: return std::size_t{20} + rng() % 40;
      default: return std::size_t{1} + rng() % 800;
    }
  };
  std::string s = rng() % 3 == 0 ? "-" : "";
  s += rng() % 5 == 0 ? "0" : digits(length(), true);
  if (rng() % 2) {
    std::string frac = digits(length(), false);
    // Leading zeros in the fraction, or trailing zeros ended by a 1, make long runs where rounding
    // hangs on far digits.
    if (rng() % 3 == 0) frac = std::string(rng() % 30, '0') + frac;
    if (rng() % 3 == 0) frac += std::string(rng() % 30, '0') + "1";
    s += "." + frac;
  }
  if (rng() % 2) {
    s += rng() % 2 ? "e" : "E";
    if (rng() % 2) s += rng() % 2 ? "-" : "+";
    static const int edges[] = {0, 1, 22, 23, 300, 307, 308, 309, 320, 323, 324, 325, 330, 344, 400, 1000, 99999};
    // Picks an exponent one below, at or one above an edge. abs turns the -1 from edge 0 into 1,
    // since the sign is written separately above.
    int e = edges[rng() % std::size(edges)] + static_cast<int>(rng() % 3) - 1;
    s += std::to_string(std::abs(e));
  }
  // In one case of eight, a byte from the list is replaced or inserted at a random place; the
  // result may still match the grammar.
  if (rng() % 8 == 0) {
    const char bytes[] = "0123456789.eE+-x";
    std::size_t at = rng() % (s.size() + 1);
    if (rng() % 2 && at < s.size())
      s[at] = bytes[rng() % (sizeof bytes - 1)];
    else
      s.insert(at, 1, bytes[rng() % (sizeof bytes - 1)]);
  }
  return s;
}

TEST(JsonNumbers, RandomNumbersReadAsStrtodReadsThem) {
  // Every number the grammar takes reads as an exact integer when it is one
  // that fits, else as the correctly rounded double (an infinity beyond a
  // double's range); anything outside the grammar is refused.
  static const std::regex grammar(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
  std::mt19937 rng(20261212);
  for (int round = 0; round < 20000; ++round) {
    const std::string number = random_number(rng);
    const std::string text = rng() % 2 ? "[" + number + "]" : "{\"n\":" + number + "}";
    NumberTape tape;
    auto read = json::read(text, tape);
    if (!std::regex_match(number, grammar)) {
      EXPECT_FALSE(read) << number;
      continue;
    }
    ASSERT_TRUE(read) << read.error() << " " << number;
    ASSERT_EQ(tape.numbers.size(), 1u) << number;
    const bool integral = number.find_first_of(".eE") == std::string::npos;
    // errno is cleared first, and the comma expressions call strtoull or strtoll and then test
    // errno, which is ERANGE when the value does not fit.
    errno = 0;
    if (integral && number[0] != '-' && (std::strtoull(number.c_str(), nullptr, 10), errno == 0)) {
      ASSERT_EQ(tape.numbers[0].first, 'u') << number;
      EXPECT_EQ(tape.unsigned_values[0], std::strtoull(number.c_str(), nullptr, 10)) << number;
    } else if (integral && number[0] == '-' && (std::strtoll(number.c_str(), nullptr, 10), errno == 0)) {
      const std::int64_t i = std::strtoll(number.c_str(), nullptr, 10);
      // "-0" fits int64 as 0 and is read as unsigned, so only negative values are expected as
      // signed.
      ASSERT_EQ(tape.numbers[0].first, i < 0 ? 'i' : 'u') << number;
      if (i < 0) {
        EXPECT_EQ(tape.integer_values[0], i) << number;
      }
    } else {
      // Everything else (fractions, exponents, integers beyond 64 bits) must be a double equal to
      // strtod's, infinities and the sign of zero included.
      ASSERT_EQ(tape.numbers[0].first, 'f') << number;
      const double want = std::strtod(number.c_str(), nullptr);
      EXPECT_EQ(tape.numbers[0].second, want) << number;
      EXPECT_EQ(std::signbit(tape.numbers[0].second), std::signbit(want)) << number;
    }
  }
}

TEST(Json, NulByteIsRefusedAnywhere) {
  using namespace std::string_literals;
  // In the third and fourth texts the NUL comes after an invalid byte or after valid multi-byte
  // characters; both must still give the NUL message.
  const std::string texts[] = {
      "\0{}"s, std::string(21, ' ') + "{\"a\":\"b\0\"}"s,
      // After a bad sequence, and after multi-byte characters.
      "{\"a\xff\":\"\0\"}"s, "[\"\xc3\xa9\xe2\x82\xac\"]\0"s};
  for (const std::string& text : texts) {
    auto v = json::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), "invalid character (NUL byte) in JSON text");
  }
}

TEST(Json, Utf8Validation) {
  struct Case { std::string_view text; bool valid; };
  const Case cases[] = {
      {"plain ascii text that is long", true}, {"é€𝄞", true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"abcdefgh\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::valid_utf8(c.text), c.valid) << c.text;
  // The truncated two-byte sequence becomes a single replacement character, and the bytes around
  // it are kept.
  EXPECT_EQ(json::to_utf8("a\xe2\x82z"), "a\xEF\xBF\xBDz");
}

}  // namespace
