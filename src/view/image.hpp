// Pictures of the graph, sized for a phone: the SVG document drawn straight
// into text (every coordinate in 32-bit float, every text width estimated
// from a fixed table, so that the same graph gives the same bytes on every
// machine), and its PNG rendering at twice that size.
//
// The SVG side is pure and needs nothing but the graph. The PNG side loads
// librsvg, cairo and fontconfig on first use (image_png.cpp), so that the
// commands that never draw a picture never pay for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "graph/reducer.hpp"
#include "view/image_theme.hpp"

namespace image {

// ---- Text metrics ------------------------------------------------------------

/// The estimated width of `text` at font size `size`: the sum of its
/// characters' em widths (table in image_metrics.cpp), times the size, times
/// 1.07 when bold.
float text_width(std::string_view text, bool bold, float size);

/// `text` when it measures at most `width`; else its longest prefix that
/// fits with "…" after it, trailing white space dropped before the "…".
std::string fit(std::string_view text, bool bold, float width, float size);

/// `text` broken at white space into at most `lines` lines of at most
/// `width`; a text that doesn't fit ends its last line with "…".
std::vector<std::string> wrap(std::string_view text, bool bold, std::size_t lines, float width,
                              float size);

// ---- Colours -----------------------------------------------------------------

/// The thirteen colours of a picture, as "#rrggbb" texts.
struct Palette {
  std::string_view bg, panel, panel_2, text, muted, faint, line, working, input, input_soft, idle,
      completed, failed;
};

/// The colours of `theme`.
const Palette& palette(ThemeArg theme);

/// The label of a state on its pill ("Working", "Needs you", ...).
std::string_view state_label(event::State state);

/// The colour of a state in `colours`.
std::string_view state_colour(const Palette& colours, event::State state);

// ---- Elements ----------------------------------------------------------------

/// Where a text's x lies: its start, middle or end.
enum class Anchor { Start, Middle, End };

/// Appends `value` as the shortest decimal that reads back as the same float,
/// without exponent or trailing ".0".
void number(std::string& out, float value);

/// Appends a text element; the text is cleaned and escaped for XML.
void text(std::string& out, float x, float y, float size, int weight, std::string_view fill,
          Anchor anchor, std::string_view content);

/// A rectangle's outline: its colour and width.
struct Stroke {
  std::string_view colour;
  float width = 1;
};

/// Appends a rounded rectangle, outlined when `stroke` is given.
void rect(std::string& out, float x, float y, float width, float height, float rx,
          std::string_view fill, std::optional<Stroke> stroke = std::nullopt);

/// Appends a state's pill at (x, y), after "stale?" when `stale`.
void pill(std::string& out, const Palette& colours, event::State state, bool stale, float x,
          float y);

// ---- The document ------------------------------------------------------------

/// What a picture is stamped with and drawn in.
struct Options {
  clock::Time time;
  ThemeArg theme = ThemeArg::Light;
};

/// The SVG document of the sections of `roots` (ids not in the graph are
/// skipped), one under another, with the footer stamped with the time.
std::string svg(const reducer::Graph& graph, const std::vector<std::string>& roots,
                const Options& options);

/// Appends the section of `root` (a node of `nodes`) from `top` down; the y
/// below it.
float draw_root(std::string& out, const reducer::NodeMap& nodes, const reducer::Node& root,
                const Palette& colours, float top);

// ---- Fonts -------------------------------------------------------------------

/// The families the rendered text falls back to, in order of preference.
inline constexpr std::string_view preferred_families[] = {
    "Inter", "Helvetica Neue", "Helvetica", "Segoe UI", "Arial", "Noto Sans", "DejaVu Sans",
    "Liberation Sans"};

/// The fallback family among `faces` (each face's family names): the first
/// preferred family that some face has, else the first face's first family,
/// else "sans-serif".
std::string font_family(std::span<const std::vector<std::string>> faces);

/// The fonts of the system, loaded once per process.
struct Fonts {
  std::vector<std::vector<std::string>> faces;  // each face's family names
  std::string sans_serif;                       // font_family of the faces
};

/// The process's fonts: loaded from fontconfig by the first caller (any
/// thread), then shared read-only. Without fontconfig there are no faces.
const Fonts& fonts();

// ---- PNG ---------------------------------------------------------------------

/// A band of pixels: `rows` rows of `width` premultiplied, native-endian ARGB
/// pixels (cairo's layout), `stride` bytes apart, showing the picture's rows
/// from `top` on.
struct Tile {
  unsigned char* data = nullptr;
  int width = 0;
  int rows = 0;
  int stride = 0;
  int top = 0;
};

/// A parsed SVG document that draws bands of itself at twice its size.
class Drawing {
 public:
  virtual ~Drawing() = default;
  /// The document's width and height in its own units.
  virtual double width() const = 0;
  virtual double height() const = 0;
  /// Draws into `tile`, which is cleared to transparent; on failure the
  /// whole message ("image is too large" or "rendering image: {}").
  virtual std::expected<void, std::string> draw(const Tile& tile) = 0;
};

/// Parses SVG text into a Drawing, or fails with the whole message.
using Parser =
    std::function<std::expected<std::unique_ptr<Drawing>, std::string>(std::string_view)>;

/// SVG text parsed by librsvg (loaded on first use), or "rendering image: {}".
std::expected<std::unique_ptr<Drawing>, std::string> parse(std::string_view svg);

/// The SVG text rendered at twice its size as an 8-bit RGBA PNG, by librsvg
/// and cairo; or "rendering image: {}", "image is too large" or
/// "encoding PNG: {}".
std::expected<std::string, std::string> png(std::string_view svg);

/// png with another parser, drawing bands of at most `tile_bytes` of pixels
/// at a time and streaming each to the encoder.
std::expected<std::string, std::string> png_with(std::string_view svg, const Parser& parser,
                                                 std::size_t tile_bytes);

}  // namespace image
