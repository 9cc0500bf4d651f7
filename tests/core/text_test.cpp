/*
 * Tests the text helpers: trimming and blank checks that treat only Unicode white space in UTF-8
 * as space, stepping through code points with U+FFFD for invalid bytes, and the choice of whether
 * output gets colour.
 */
#include "core/text.hpp"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "pty.hpp"

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  // Ideographic, no-break and paragraph-separator spaces are trimmed. A zero-width space, a stray
  // byte and a truncated sequence are all kept.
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
  // Byte layout: a at 0, é at 1-2, the emoji at 3-6, and 0xff at 7. So char_at(7) is U+FFFD,
  // char_before(7) is the emoji, and char_before(3) is é with size 2.
  std::string_view s = "a\u00e9\U0001F600\xff";
  EXPECT_EQ(text::char_at(s, 0).code, U'a');
  EXPECT_EQ(text::char_at(s, 1).code, U'\u00e9');
  EXPECT_EQ(text::char_at(s, 1).size, 2u);
  EXPECT_EQ(text::char_at(s, 3).code, U'\U0001F600');
  EXPECT_EQ(text::char_at(s, 3).size, 4u);
  EXPECT_EQ(text::char_at(s, 7).code, U'\uFFFD');
  EXPECT_EQ(text::char_before(s, 7).code, U'\U0001F600');
  EXPECT_EQ(text::char_before(s, 3).size, 2u);
  // Returns the byte index of the no-break space, here 2.
  EXPECT_EQ(text::find_space("ab\u00a0c"), 2u);
  EXPECT_EQ(text::find_space("abc"), std::string_view::npos);
}

TEST(Text, OnlyTerminalsThatArentDumbGetColoursAndNoColorTurnsThemOff) {
  struct Case {
    bool terminal;
    const char* no_color;
    const char* term;
    bool wanted;
  };
  // Any non-empty NO_COLOR, even "0", turns colour off, while an empty one counts as unset. A
  // missing TERM still allows colour, a TERM of dumb does not, and a non-terminal never gets
  // colour.
  for (const Case& c : std::vector<Case>{{true, nullptr, "xterm", true},
                                         {true, "", "xterm", true},
                                         {true, nullptr, nullptr, true},
                                         {true, "1", "xterm", false},
                                         {true, "0", "xterm", false},
                                         {true, nullptr, "dumb", false},
                                         {false, nullptr, "xterm", false}})
    EXPECT_EQ(text::wants_colour(c.terminal, c.no_color, c.term), c.wanted)
        << c.terminal << " " << (c.no_color ? c.no_color : "unset") << " "
        << (c.term ? c.term : "unset");

  // colour_on asks the stream itself and this process's variables: a
  // terminal's output is coloured, unless it is dumb or NO_COLOR is set.
  for (const Case& c : std::vector<Case>{{true, nullptr, "xterm", true},
                                         {true, nullptr, "dumb", false},
                                         {true, "1", "xterm", false}}) {
    // The function's result comes back from finish. A pipe end is never a terminal, so 2 marks a
    // pipe wrongly given colour, and 1 or 0 report fd 1.
    testsupport::Pty pty(80, 24, [&c] {
      ::setenv("TERM", c.term, 1);
      if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1);
      else ::unsetenv("NO_COLOR");
      int pipe_ends[2];
      if (::pipe(pipe_ends) != 0 || text::colour_on(pipe_ends[1])) return 2;
      return text::colour_on(1) ? 1 : 0;
    });
    EXPECT_EQ(pty.finish(), c.wanted ? 1 : 0)
        << c.term << " " << (c.no_color ? c.no_color : "unset");
  }
}

}  // namespace
