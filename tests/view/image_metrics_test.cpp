/*
 * Checks the text measuring and fitting helpers of the image module against widths worked out by
 * hand. text_width is tested per character class, with bold scaling and counting by character
 * rather than by byte. fit and wrap are checked on cases whose widths follow from those same
 * per-em figures, so a change to the width table moves all three tests together. The file ends
 * with the choice of font family and the font loading shared across threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "view/image.hpp"

namespace {

/// The sum of `ems` in order, as 32-bit floats, times the size.
float ems_at(std::initializer_list<float> ems, float size) {
  // The tests compare with EXPECT_EQ, so the sum is kept in float and in the listed order; a
  // double sum or another order could differ in the last bit.
  float sum = 0;
  for (float e : ems) sum += e;
  return sum * size;
}

TEST(ImageTextWidth, CharacterClassesAndBold) {
  struct Case {
    std::string_view text;
    bool bold;
    float size;
    float width;
  };
  // "Idle" is narrow, lowercase, narrow, lowercase: 0.28 + 0.54 + 0.28 + 0.54 = 1.64 em, about
  // 18.04 at size 11; the bold case scales that by 1.07.
  const float idle = ems_at({0.28f, 0.54f, 0.28f, 0.54f}, 11);
  for (const Case& c : std::vector<Case>{
           {"Idle", false, 11, idle},
           {"Idle", true, 11, idle * 1.07f},
           {"", true, 20, 0},
           {"!',.:;Iijl|", false, 1, ems_at({.28f, .28f, .28f, .28f, .28f, .28f, .28f, .28f, .28f, .28f, .28f}, 1)},
           {" ()-/[]frt", false, 1, ems_at({.36f, .36f, .36f, .36f, .36f, .36f, .36f, .36f, .36f, .36f}, 1)},
           {"@MWmw", false, 2, ems_at({.86f, .86f, .86f, .86f, .86f}, 2)},
           {"AZ", false, 1, ems_at({.66f, .66f}, 1)},
           {"09", false, 1, ems_at({.56f, .56f}, 1)},
           {"az{}~\t\x7f", false, 1, ems_at({.54f, .54f, .54f, .54f, .54f, .54f, .54f}, 1)},
           // Characters, not bytes: U+0080, U+2E7F, then U+2E80 and an emoji.
           {"\u0080\u2E7F\u2E80\U0001F600", false, 10, ems_at({.6f, .6f, 1, 1}, 10)},
           {"é…", false, 1, ems_at({.6f, .6f}, 1)},
           // A byte that is not UTF-8 counts as one replacement character,
           // U+FFFD, as it is drawn.
           {"a\xFF", false, 1, ems_at({.54f, 1}, 1)},
       }) {
    // Streaming c.text names the failing case; the empty case must be zero whatever the weight and
    // size.
    EXPECT_EQ(image::text_width(c.text, c.bold, c.size), c.width) << c.text;
  }
}

TEST(ImageFit, KeepsWhatFitsAndCutsTheRest) {
  struct Case {
    std::string_view text;
    bool bold;
    float width;
    std::string_view fitted;
  };
  // "Hello world" at size 10: H 6.6, e 5.4, l 2.8, l 2.8, o 5.4, space 3.6;
  // "…" is 6.
  for (const Case& c : std::vector<Case>{
           {"", false, 0, ""},
           {"Hello", false, 100, "Hello"},
           {"Hello world", false, 24, "Hell…"},        // 6.6+5.4+2.8+2.8+6 = 23.6
           {"Hello world", false, 23.5f, "Hel…"},
           {"Hello world", false, 30, "Hello…"},       // "Hello " + "…" is 32.6
           {"Hello world", false, 33, "Hello…"},       // the space kept, then dropped
           {"Hello world", false, 5, "…"},             // not even "H…"
           {"Hello world", true, 24, "Hel…"},          // bold is 7% wider
           {"日本語テキスト", false, 25, "日…"},
       }) {
    // The size is fixed at 10 so the widths listed above apply to every case.
    std::string fitted = image::fit(c.text, c.bold, c.width, 10);
    EXPECT_EQ(fitted, c.fitted) << c.text << " in " << c.width;
    // Only results that were cut are checked against the invariants. Widths below 6 are skipped
    // because the ellipsis alone is 6 wide and cannot fit, as the width-5 case shows.
    if (fitted != c.text && c.width >= 6) {
      EXPECT_LE(image::text_width(fitted, c.bold, 10), c.width);
      EXPECT_TRUE(fitted.ends_with("…"));
      EXPECT_FALSE(fitted.ends_with(" …"));
    }
  }
}

TEST(ImageWrap, BreaksAtWhiteSpaceWithinTheLineCount) {
  struct Case {
    std::string_view text;
    std::size_t lines;
    float width;
    std::vector<std::string> wrapped;
  };
  // At size 10: "aa" is 10.8, "aa aa" 25.2, "aa aa…" 31.2, "aa aa aa" 39.6.
  for (const Case& c : std::vector<Case>{
           {"aa aa", 2, 32, {"aa aa"}},
           {"  aa \n\t aa  ", 2, 32, {"aa aa"}},
           {"aa aa aa", 2, 32, {"aa aa", "aa"}},
           {"aa aa aa aa aa aa", 2, 32, {"aa aa", "aa aa…"}},
           {"aa aa aa aa aa aa", 1, 32, {"aa aa…"}},
           // A long word alone is cut; so is the end that doesn't fit.
           {"aaaaaaaaaa", 2, 32, {"aaaa…"}},
           {"aa aaaaaaaaaa", 2, 32, {"aa", "aaaa…"}},
           {"aa aa aaaaaaaaaa bb", 2, 32, {"aa aa", "aaaa…"}},
           {"", 2, 32, {}},
           {" \t\n ", 2, 32, {}},
           {"aa aa", 0, 32, {}},
       }) {
    // These cases show the rules: runs of spaces, tabs and newlines collapse to single breaks,
    // outer blanks are dropped, leftover text puts an ellipsis on the last allowed line, and zero
    // lines or blank text give an empty vector.
    EXPECT_EQ(image::wrap(c.text, false, c.lines, c.width, 10), c.wrapped) << c.text;
  }
}

TEST(ImageWrap, NeverWiderThanTheWidthNorLongerThanTheCount) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog while the agents wait for a review of "
      "their_very_long_identifier_names_that_do_not_break";
  // The long underscored identifier has no spaces, so the narrow widths force a cut in the middle
  // of a word.
  for (float width : {20.0f, 60.0f, 150.0f, 476.0f})
    for (std::size_t count : {1u, 2u, 3u}) {
      auto lines = image::wrap(text, true, count, width, 13);
      EXPECT_LE(lines.size(), count);
      // The bound is the larger of the width and the ellipsis alone, because a line can be cut
      // down to just the ellipsis.
      for (const std::string& line : lines)
        EXPECT_LE(image::text_width(line, true, 13), std::max(width, image::text_width("…", true, 13)))
            << line;
    }
}

TEST(ImageFontFamily, PrefersTheListedFamiliesInOrder) {
  using Faces = std::vector<std::vector<std::string>>;
  struct Case {
    Faces faces;
    std::string family;
  };
  for (const Case& c : std::vector<Case>{
           {{{"Arial"}, {"Helvetica Neue"}}, "Helvetica Neue"},
           {{{"Comic Neue"}, {"DejaVu Sans", "DejaVu Sans Light"}, {"Noto Sans"}}, "Noto Sans"},
           {{{"arial"}, {"Foo", "Inter"}}, "Inter"},  // exact, case-sensitive names
           {{{"Foo Sans", "Foo"}, {"Bar"}}, "Foo Sans"},
           {{{}, {"Bar"}}, "sans-serif"},
           {{}, "sans-serif"},
       }) {
    // Each inner vector holds one font's names. A listed family found in any face wins in
    // preference order, matched exactly. Otherwise the result comes from the faces, and with an
    // empty first face or no faces it is sans-serif.
    EXPECT_EQ(image::font_family(c.faces), c.family);
  }
}

TEST(ImageFonts, LoadedOnceForEveryThread) {
  std::vector<const image::Fonts*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &image::fonts(); });
  for (auto& t : threads) t.join();
  // Every thread must see the same object, so the fonts are loaded once and shared.
  for (const image::Fonts* f : seen) EXPECT_EQ(f, seen[0]);
  // The machine's fonts include DejaVu, one of the listed families.
  EXPECT_FALSE(seen[0]->faces.empty());
  // The stored family must equal what font_family computes from the loaded faces, and it must be
  // one of the preferred families.
  EXPECT_EQ(seen[0]->sans_serif, image::font_family(seen[0]->faces));
  EXPECT_NE(std::find(std::begin(image::preferred_families), std::end(image::preferred_families),
                      seen[0]->sans_serif),
            std::end(image::preferred_families));
}

}  // namespace
