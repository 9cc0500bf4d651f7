/*
 * Tests the json module: how dump escapes strings and mends invalid UTF-8, that put_string writes
 * the same bytes as dump, how parse orders keys and handles duplicates, which kind each number
 * becomes, and which texts parse refuses (malformed, too deep, holding NUL). It ends with the
 * UTF-8 helpers. Each test builds a text or Value and compares the result with literal expected
 * bytes.
 */
#include "json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Json, DumpEscapesOnlyWhatItMust) {
  json::Value v = json::Value::object();
  v["t"] = std::string("a\nb\tc\x01/é\x7f\"\\\b\f\r");
  EXPECT_EQ(json::dump(v), "{\"t\":\"a\\nb\\tc\\u0001/é\x7f\\\"\\\\\\b\\f\\r\"}");
}

TEST(Json, DumpReplacesInvalidUtf8) {
  json::Value v = std::string("a\xff" "b");
  EXPECT_EQ(json::dump(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, PutStringWritesWhatDumpWrites) {
  // The cases include an empty string, a cut-off multi-byte sequence and embedded NUL bytes. The
  // NUL string is built with an explicit length of 2 so the NUL is kept.
  for (std::string s : {std::string(""), std::string("plain"), std::string("a\nb\tc\x01/é\x7f\"\\\b\f\r"),
                        std::string("a\xff" "b"), std::string("\xe2\x80"), std::string("\x00\x1f", 2),
                        std::string("\u201cquoted\u201d")}) {
    std::string out = "[";
    json::put_string(out, s);
    EXPECT_EQ(out, "[" + json::dump(json::Value(s))) << s;
  }
}

// The second "b" replaces the first one's value, but the key keeps its first position, so dump
// gives b before a.
TEST(Json, ParseKeepsOrderAndLastDuplicateAtFirstPlace) {
  auto v = json::parse(R"( {"b":1, "a":2, "b":3} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"b":3,"a":2})");
}

// Forty distinct keys and then a repeat of k3. The size stays 40, the later value wins, and k0 is
// still first.
TEST(Json, DuplicatesInLargeObjectsStayLinear) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\"}";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 40u);
  EXPECT_EQ((*v)["k3"], "again");
  EXPECT_EQ(v->begin().key(), "k0");
}

TEST(Json, Numbers) {
  auto v = json::parse("[0,-1,18446744073709551615,-9223372036854775808,1.5,1e400000,18446744073709551616,1.0]");
  // 1e400000 is out of range for a double: RapidJSON refuses it.
  EXPECT_FALSE(v);
  // 18446744073709551616 is one past the uint64 maximum, so it is expected as a float, as is 1.0
  // although its value is whole.
  v = json::parse("[0,-1,18446744073709551615,-9223372036854775808,1.5,18446744073709551616,1.0]");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_EQ((*v)[2].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ((*v)[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)[4].is_number_float());
  EXPECT_TRUE((*v)[5].is_number_float());
  EXPECT_TRUE((*v)[6].is_number_float());
}

TEST(Json, RefusesMalformedAndDeepInput) {
  const char* bad[] = {"", " ", "{", "{\"a\":1} x", "[1,]", "\"\\ud800\"", "\"a\tb\"",
                       "01", "nul", "{\"a\" 1}"};
  for (const char* text : bad) EXPECT_FALSE(json::parse(text)) << text;
  // The explicit length of 5 keeps the NUL and the second object in the view, so parse sees the
  // bytes after the NUL.
  EXPECT_FALSE(json::parse(std::string_view("{}\0{}", 5)));

  // 127 nested arrays is the deepest accepted; 128 is refused with the exact message checked
  // below.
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

TEST(Json, InvalidUtf8InInputIsReplaced) {
  // A cut-off sequence in a key and one in a value are each replaced, and parsing still succeeds.
  auto v = json::parse("{\"k\xc3\":\"v\xe2\x82\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
}

TEST(Json, InvalidUtf8IsMendedWhereverItStands) {
  // Only the strings holding a bad sequence change, however long the text
  // and wherever in it they stand. (Compared as read: dump would mend them.)
  const std::string pad(40, 'x');
  auto v = json::parse("{\"" + pad + "\":\"" + pad + "\",\"b\":[\"\xff\",\"\xc3\xa9\"],\"" + pad +
                       "\xe2\":1}");
  ASSERT_TRUE(v);
  // items().begin() gives the first key in insertion order, the padded one.
  auto keys = v->items().begin();
  EXPECT_EQ(keys.key(), pad);
  EXPECT_EQ((*v)[pad], pad);
  EXPECT_EQ((*v)["b"], json::Value::array({"\xEF\xBF\xBD", "\xc3\xa9"}));
  EXPECT_EQ((*v)[pad + "\xEF\xBF\xBD"], 1);
  // An escaped lone low surrogate in an otherwise valid text is mended too,
  // in either case of its hex digits; a whole pair stands.
  v = json::parse(R"(["\udc00","\uDFFF x","\ud83d\ude00","\u00e9"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::Value::array({"\xEF\xBF\xBD", "\xEF\xBF\xBD x", "\xF0\x9F\x98\x80", "\xC3\xA9"}));
  v = json::parse(R"({"\udc01":"\\udc00"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::Value::object({{"\xEF\xBF\xBD", "\\udc00"}}));
}

TEST(Json, NulByteIsRefusedAnywhere) {
  using namespace std::string_literals;
  // The NUL stands at the start, inside a value after leading spaces, after an invalid byte, and
  // after the closing bracket. Every placement must give the same error.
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
  // valid_utf8 rejects overlong forms, surrogates, code points above the maximum and cut-off
  // sequences. to_utf8 replaces only the cut-off bytes and keeps their neighbours.
  for (const auto& c : cases) EXPECT_EQ(json::valid_utf8(c.text), c.valid) << c.text;
  EXPECT_EQ(json::to_utf8("a\xe2\x82z"), "a\xEF\xBF\xBDz");
}

}  // namespace
