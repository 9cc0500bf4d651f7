#include "core/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"\u3000\u00a0 a b\t\u2029", "a b"},
      {"  ", ""},
      {"", ""},
      {"\u200b x", "\u200b x"},      // a zero-width space is no white space
      {"x \xff", "x \xff"},          // an invalid byte is kept, not white space
      {"\xe3\x80", "\xe3\x80"},      // a cut sequence too
      {"é\u2003", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
  EXPECT_TRUE(text::is_blank("\u3000\t"));
  EXPECT_FALSE(text::is_blank("\u3000-"));
}

TEST(Text, StepsThroughUtf8) {
  std::string_view s = "a\u00e9\U0001F600\xff";
  EXPECT_EQ(text::char_at(s, 0).code, U'a');
  EXPECT_EQ(text::char_at(s, 1).code, U'\u00e9');
  EXPECT_EQ(text::char_at(s, 1).size, 2u);
  EXPECT_EQ(text::char_at(s, 3).code, U'\U0001F600');
  EXPECT_EQ(text::char_at(s, 3).size, 4u);
  EXPECT_EQ(text::char_at(s, 7).code, U'\uFFFD');
  EXPECT_EQ(text::char_before(s, 7).code, U'\U0001F600');
  EXPECT_EQ(text::char_before(s, 3).size, 2u);
  EXPECT_EQ(text::find_space("ab\u00a0c"), 2u);
  EXPECT_EQ(text::find_space("abc"), std::string_view::npos);
}

}  // namespace
