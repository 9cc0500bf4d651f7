/*
 * Tests the picture route, which draws one node of a session timeline as SVG or PNG. Each test
 * builds the same two-event list and calls route with a format, a root node, a theme, an optional
 * event id, the stale time and the stores' titles. It then checks the reply's status, content
 * type, disposition and body. A live picture takes titles from the map and its time from
 * KESTRUNE_NOW, while a picture as of an event keeps the names and time that event had.
 */
#include "view/picture.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "image_support.hpp"
#include "support.hpp"
#include "support/events.hpp"

namespace {

using view::picture::Format;
using view::picture::route;

/// Two events of one session: it starts as "Old name", then is renamed.
std::vector<timeline::Timed> events() {
  std::vector<timeline::Timed> list;
  auto add = [&](std::string id, std::string ts, std::string type, std::string data) {
    list.push_back(timeline::Timed::make(testsupport::envelope(
        std::move(id), std::move(ts), std::move(type), "claude-code:s1", testsupport::parsed(data))));
  };
  add("E1", "2026-03-01T10:00:00.000Z", "session.started", R"({"cwd":"/w/app","title":"Old name"})");
  add("E2", "2026-03-01T10:05:00.000Z", "status", R"({"state":"working","title":"New name"})");
  return list;
}

// Titles keyed by node id; the tests show they apply only when no event id pins the picture to the
// past.
const std::map<std::string, std::string> titles{{"claude-code:s1", "Store title"}};
constexpr auto stale = std::chrono::minutes(30);

TEST(PictureRoute, SvgAndPngOfOneNode) {
  // Pinning the clock makes the footer predictable: it shows the pinned time, one minute after the
  // last event, not the event's own time.
  testsupport::ScopedEnv now("KESTRUNE_NOW", "2026-03-01T10:06:00Z");
  auto list = events();
  auto svg = route(Format::Svg, "claude-code:s1", "dark", std::nullopt, list, stale, titles);
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.content_type, "image/svg+xml");
  EXPECT_EQ(svg.disposition, "attachment; filename=\"kestrune.svg\"");
  EXPECT_NE(svg.body.find("fill=\"#131315\""), std::string::npos);
  // Live: the stores' titles apply, and the footer has the current time.
  EXPECT_NE(svg.body.find(">app: Store title<"), std::string::npos);
  EXPECT_NE(svg.body.find(">as of 2026-03-01 10:06:00 UTC<"), std::string::npos);

  // The theme is matched case by case, so "Dark" does not select the dark theme and the PNG's
  // corner pixel is the light background.
  auto png = route(Format::Png, "claude-code:s1", "Dark", std::nullopt, list, stale, titles);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.disposition, "attachment; filename=\"kestrune.png\"");
  // An empty error means the body parsed as a PNG; the ASSERT stops the test before width and
  // pixel checks run on a failed read.
  imagetest::Png read = imagetest::read_png(png.body);
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.width, 1080u);
  // "Dark" is not "dark": light colours.
  EXPECT_EQ(read.at(0, 0), (std::array<unsigned char, 4>{0xf6, 0xf6, 0xf3, 255}));
}

TEST(PictureRoute, AsOfAnEventKeepsItsNames) {
  auto list = events();
  // Pinned to E1, the picture uses the title from the session's start and the footer carries that
  // event's time.
  auto past = route(Format::Svg, "claude-code:s1", std::nullopt, "E1", list, stale, titles);
  EXPECT_EQ(past.status, 200);
  EXPECT_NE(past.body.find(">app: Old name<"), std::string::npos);
  EXPECT_NE(past.body.find(">as of 2026-03-01 10:00:00 UTC<"), std::string::npos);
  EXPECT_EQ(past.body.find("Store title"), std::string::npos);
}

TEST(PictureRoute, MissingThingsAreNotFound) {
  auto list = events();
  struct Case {
    std::optional<std::string> root, until;
    std::string body;
  };
  // Both formats fail alike: 404, plain text, no disposition, and a body naming what was missing.
  // An empty until is looked up as an event id rather than treated as absent.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, "missing root"},
           {"claude-code:s2", std::nullopt, "no node claude-code:s2 at that point"},
           {"claude-code:s1", "E9", "no event E9"},
           {"claude-code:s1", "", "no event "},
       }) {
    for (Format f : {Format::Svg, Format::Png}) {
      auto r = route(f, c.root, std::nullopt, c.until, list, stale, titles);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.content_type, "text/plain");
      EXPECT_EQ(r.disposition, "");
      EXPECT_EQ(r.body, c.body);
    }
  }
}

}  // namespace
