/*
 * Renders SVG text to PNG bytes and reads them back with the support reader to check size, pixel
 * format, colours and errors. image::png draws the document at twice its size in horizontal bands,
 * each within a byte budget, and joins them into one RGBA image. png_with exposes the parser and
 * that budget, so tests can force small bands or plug in the Stripes drawing, whose pixels encode
 * their own row and column. The later tests check that banding changes no pixel, that bands come
 * top to bottom, that a failing or throwing band becomes an error, and that parallel renders agree
 * byte for byte.
 */
#include <gtest/gtest.h>

#include <thread>

#include "image_support.hpp"
#include "view/image.hpp"

namespace {

using namespace imagetest;
using image::ThemeArg;

// Turns a palette colour of the form "#rrggbb" into the RGBA bytes the PNG should hold. It skips
// the leading character and fixes alpha at 255, so it expects exactly that seven-character form.
std::array<unsigned char, 4> opaque(std::string_view hex) {
  auto byte = [&](std::size_t at) {
    return static_cast<unsigned char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
  };
  return {byte(1), byte(3), byte(5), 255};
}

/// A session with `agents` agents, each with a purpose and a headline.
void busy_session(GraphBuilder& g, const std::string& id, int agents) {
  Node& root = g.session(id, State::Working);
  root.title = "Busy session";
  g.tasks(id, "ccip");
  for (int i = 1; i <= agents; ++i) {
    // Agent ids are nested under the session id as "id/aN", with N counting from 1.
    Node& a = g.agent(id, fmt::format("{}/a{}", id, i));
    a.purpose = "Look into one part of the code base and report back";
    a.headline = "Reading files";
  }
}

TEST(ImagePng, TwiceTheSizeInRgbaOnTheBackground) {
  GraphBuilder g;
  busy_session(g, "codex:0001", 3);
  for (ThemeArg theme : {ThemeArg::Light, ThemeArg::Dark}) {
    std::string svg = image::svg(g.graph, g.graph.roots, {stamp(), theme});
    // The first height attribute is the root svg element's, so the PNG should be twice this value.
    std::size_t at = svg.find("height=\"") + 8;
    const int height = std::stoi(svg.substr(at));
    auto bytes = image::png(svg);
    ASSERT_TRUE(bytes) << bytes.error();
    Png png = read_png(*bytes);
    ASSERT_EQ(png.error, "");
    // 1080 is twice the 540-unit picture width.
    EXPECT_EQ(png.width, 1080u);
    EXPECT_EQ(png.height, 2u * height);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, 6);
    EXPECT_EQ(png.interlace, 0);
    auto bg = opaque(image::palette(theme).bg);
    // The corners and a point near the left edge halfway down lie outside every card, so they show
    // the bare background.
    for (auto [x, y] : {std::pair{0u, 0u}, {1079u, 0u}, {5u, png.height / 2}, {1079u, png.height - 1}}) {
      EXPECT_EQ(png.at(x, y), bg) << x << "," << y;
    }
  }
}

TEST(ImagePng, SizeIsRoundedUpAndLimited) {
  auto svg = [](std::string_view width, std::string_view height) {
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\"><rect "
        "width=\"100%\" height=\"100%\" fill=\"#ff0000\" fill-opacity=\"0.5\"/></svg>",
        width, height);
  };
  // A height of 10.25 doubles to 20.5 rows, which rounds up to 21, so the last row is only half
  // inside the document.
  auto made = image::png(svg("10", "10.25"));
  ASSERT_TRUE(made) << made.error();
  Png png = read_png(*made);
  EXPECT_EQ(png.width, 20u);
  EXPECT_EQ(png.height, 21u);
  // Half-covered by a half-transparent red: the straight colour comes back.
  auto corner = png.at(0, 0);
  EXPECT_EQ(corner[0], 255);
  EXPECT_EQ(corner[1], 0);
  // Full red with alpha 0.5 × 255 gives about 128. The last row is half covered as well, which
  // halves it again to about 64.
  EXPECT_NEAR(corner[3], 128, 1);
  EXPECT_NEAR(png.at(19, 20)[3], 64, 1);  // the last row is half inside the document

  // A zero side, a width of 20000 or a height of five million all get the same refusal.
  for (auto [w, h] : {std::pair{"0", "10"}, {"10", "0"}, {"20000", "10"}, {"10", "5000000"}}) {
    auto refused = image::png(svg(w, h));
    ASSERT_FALSE(refused) << w << "x" << h;
    EXPECT_EQ(refused.error(), "image is too large") << w << "x" << h;
  }
}

TEST(ImagePng, UnreadableSvgIsARenderingError) {
  // Empty text, text that is not XML and an unclosed root tag all fail while parsing. The message
  // always carries the prefix and also a detail after it.
  for (std::string_view text : {"", "not svg at all", "<svg xmlns=\"http://www.w3.org/2000/svg\""}) {
    auto made = image::png(text);
    ASSERT_FALSE(made) << text;
    EXPECT_TRUE(made.error().starts_with("rendering image: ")) << made.error();
    EXPECT_GT(made.error().size(), std::string_view("rendering image: ").size());
  }
}

TEST(ImagePng, PictureTallerThanOneSurfaceIsDrawnInBands) {
  // Six busy sessions: over cairo's 32,767 pixels a side.
  GraphBuilder g;
  // Six sessions of 30 agents each make a picture too tall for a single surface, which forces more
  // than one band.
  for (int s = 0; s < 6; ++s) busy_session(g, fmt::format("claude-code:{:04}", s), 30);
  std::string svg = image::svg(g.graph, g.graph.roots, {stamp()});
  auto made = image::png(svg);
  ASSERT_TRUE(made) << made.error();
  Png png = read_png(*made);
  ASSERT_EQ(png.error, "");
  EXPECT_EQ(png.width, 1080u);
  EXPECT_GT(png.height, 33'000u);
  auto bg = opaque(image::palette(ThemeArg::Light).bg);
  auto panel = opaque(image::palette(ThemeArg::Light).panel);
  // The sampled rows sit on both sides of the one-surface limit and at the very bottom, and all
  // must still show the background.
  for (std::uint32_t y : {0u, 20'000u, 32'767u, 32'768u, png.height - 1}) {
    EXPECT_EQ(png.at(2, y), bg) << y;
  }
  // The last section's root card, drawn from the last band: its inside is
  // the panel colour (x 60, just below the card's top edge).
  std::size_t last = svg.rfind("rx=\"10\"");
  std::size_t y_at = svg.rfind(" y=\"", last) + 4;
  const std::uint32_t card_top = 2 * static_cast<std::uint32_t>(std::stof(svg.substr(y_at)));
  EXPECT_GT(card_top, 32'767u);
  // Column 1000, ten rows below that edge, lies inside the card, so finding the panel colour there
  // proves the band below the limit was drawn.
  EXPECT_EQ(png.at(1000, card_top + 10), panel);
}

TEST(ImagePng, BandsDrawWhatOnePassDraws) {
  GraphBuilder g;
  busy_session(g, "codex:0003", 4);
  std::string svg = image::svg(g.graph, g.graph.roots, {stamp()});
  auto whole = image::png(svg);
  // Bands of 100 rows, which cut through texts and cards.
  auto banded = image::png_with(svg, image::parse, 100 * 1080 * 4);
  ASSERT_TRUE(whole && banded);
  Png a = read_png(*whole), b = read_png(*banded);
  ASSERT_EQ(a.height, b.height);
  // The pixels must match exactly, so any seam or difference where bands meet fails the test.
  EXPECT_TRUE(a.rgba == b.rgba);
}

/// A drawing that paints each pixel row in a colour of its own, and can fail.
class Stripes final : public image::Drawing {
 public:
  // Holds a reference to the caller's vector, which must outlive the drawing. w_ and h_ are
  // document units, so they are half the pixel size.
  Stripes(double w, double h, std::vector<int>* tops) : tops(*tops), w_(w), h_(h) {}
  double width() const override { return w_; }
  double height() const override { return h_; }
  std::expected<void, std::string> draw(const image::Tile& tile) override {
    tops.push_back(tile.top);
    // Each band's top is recorded before these checks, so a test can see the band where drawing
    // stopped.
    if (fail_at && tile.top >= *fail_at) return std::unexpected(std::string("image is too large"));
    if (throw_at && tile.top >= *throw_at) throw std::bad_alloc();
    for (int y = 0; y < tile.rows; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(tile.data + y * tile.stride);
      std::uint32_t v = static_cast<std::uint32_t>(tile.top + y);
      // Each pixel puts its absolute row in the middle bytes and its column in the low byte. A row
      // under 256 therefore reads back as RGBA {0, row, column, 255}, which shows whether the
      // pixel came from the right band and place.
      for (int x = 0; x < tile.width; ++x) row[x] = 0xFF000000u | (v & 0xFFFF) << 8 | (x & 0xFF);
    }
    return {};
  }
  std::vector<int>& tops;  // the top row of each band drawn
  // Unset means the drawing never fails or throws.
  std::optional<int> fail_at, throw_at;

 private:
  double w_, h_;
};

TEST(ImagePng, BandsCoverThePictureInOrder) {
  std::vector<int> tops;
  auto parser = [&](std::string_view) -> std::expected<std::unique_ptr<image::Drawing>, std::string> {
    // The parser runs once for each render while tops persists, so it is cleared here to count one
    // render's bands.
    tops.clear();
    return std::make_unique<Stripes>(5, 50.5, &tops);  // 10 × 101 pixels
  };
  // Bands of 40 bytes: one row of 10 pixels is 40 bytes, so one row a band;
  // 1,000 bytes: 25 rows.
  for (auto [bytes, bands] : {std::pair{std::size_t{40}, 101u}, {std::size_t{1000}, 5u},
                              {std::size_t{1} << 20, 1u}}) {
    auto made = image::png_with("", parser, bytes);
    ASSERT_TRUE(made) << made.error();
    Png png = read_png(*made);
    ASSERT_EQ(png.error, "");
    ASSERT_EQ(png.height, 101u);
    EXPECT_EQ(tops.size(), bands);
    // Strictly rising tops mean the bands are drawn in order and none is drawn twice.
    for (std::size_t i = 1; i < tops.size(); ++i) EXPECT_GT(tops[i], tops[i - 1]);
    // Rows 24 and 25, and 99 and 100, lie on both sides of band seams in the 25-row case.
    for (std::uint32_t y : {0u, 24u, 25u, 99u, 100u}) {
      EXPECT_EQ(png.at(7, y), (std::array<unsigned char, 4>{0, static_cast<unsigned char>(y), 7, 255}))
          << y;
    }
  }
}

TEST(ImagePng, FailuresInABandBecomeErrors) {
  std::vector<int> tops;
  std::optional<int> fail_at, throw_at;
  auto parser = [&](std::string_view) -> std::expected<std::unique_ptr<image::Drawing>, std::string> {
    auto d = std::make_unique<Stripes>(5, 50, &tops);
    d->fail_at = fail_at;
    d->throw_at = throw_at;
    return d;
  };
  fail_at = 50;
  // The picture is 10 × 100 pixels and 400 bytes gives 10-row bands. Bands at 0 through 40 draw,
  // the band at 50 fails, and its error is returned as it is.
  EXPECT_EQ(image::png_with("", parser, 400), std::unexpected(std::string("image is too large")));
  EXPECT_EQ(tops.back(), 50);  // the bands above were drawn, then it stopped
  fail_at.reset();
  // std::bad_alloc thrown from draw comes back as an error value instead of escaping png_with.
  throw_at = 0;
  EXPECT_EQ(image::png_with("", parser, 400),
            std::unexpected(std::string("rendering image: out of memory")));
  auto refusing = [](std::string_view) -> std::expected<std::unique_ptr<image::Drawing>, std::string> {
    return std::unexpected(std::string("rendering image: bad"));
  };
  // The parser's own error is passed through unchanged, since there is no drawing to draw.
  EXPECT_EQ(image::png_with("", refusing, 400), std::unexpected(std::string("rendering image: bad")));
}

TEST(ImagePng, ThreadsRenderTheSameBytes) {
  GraphBuilder g;
  busy_session(g, "cursor:0002", 5);
  std::string svg = image::svg(g.graph, g.graph.roots, {stamp(), ThemeArg::Dark});
  std::vector<std::expected<std::string, std::string>> made(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the threads share only the read-only SVG text.
  for (auto& m : made) threads.emplace_back([&m, &svg] { m = image::png(svg); });
  for (auto& t : threads) t.join();
  for (auto& m : made) {
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, *made[0]);
  }
}

}  // namespace
