/*
 * Draws the SVG or PNG picture of one node's tree and turns the outcome into an HTTP reply. image
 * folds the events up to a point into a graph, checks that the root is in it, draws SVG and
 * converts it to PNG when asked. route maps NotFound to 404 and any other failure to 500.
 */
#include "view/picture.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "view/image.hpp"

namespace view::picture {

std::expected<std::string, Failure> image(std::span<const timeline::Timed> events,
                                          const std::optional<std::string>& until,
                                          std::string_view root, bool dark, Format format,
                                          std::chrono::nanoseconds stale,
                                          const std::map<std::string, std::string>& titles) {
  // Folding fails with its own Failure, such as an until that names no event.
  auto at = timeline::graph_at(events, until, clock::now(), stale);
  if (!at) return std::unexpected(Failure(at.error()));
  auto& [graph, count, as_of] = *at;
  // A picture of a past point keeps the names its events gave.
  if (!until) timeline::retitle(graph, titles);
  // A root absent from the graph at that point is a 404, not a drawing error.
  if (!graph.nodes.contains(root))
    return std::unexpected(
        Failure(timeline::NotFound{fmt::format("no node {} at that point", root)}));
  std::string svg = ::image::svg(graph, {std::string(root)},
                                 {as_of, dark ? image::ThemeArg::Dark : image::ThemeArg::Light});
  if (format == Format::Svg) return svg;
  // PNG is rasterised from the same SVG text, so both formats draw the same picture.
  auto png = ::image::png(svg);
  if (!png) return std::unexpected(Failure(Failed{png.error()}));
  return std::move(*png);
}

Reply route(Format format, const std::optional<std::string>& root,
            const std::optional<std::string>& theme, const std::optional<std::string>& until,
            std::span<const timeline::Timed> events, std::chrono::nanoseconds stale,
            const std::map<std::string, std::string>& titles) {
  constexpr std::string_view text = "text/plain";
  // A missing root is answered before any events are folded.
  if (!root) return {404, text, {}, "missing root"};
  // Only the exact value "dark" selects the dark theme; any other value, or none, gives light.
  auto made = image(events, until, *root, theme == "dark", format, stale, titles);
  if (!made) {
    if (auto* missing = std::get_if<timeline::NotFound>(&made.error()))
      return {404, text, {}, std::move(missing->message)};
    // The variant has two alternatives, so anything that isn't NotFound is Failed.
    return {500, text, {}, std::move(std::get<Failed>(made.error()).message)};
  }
  // The disposition makes a browser save the picture under a fixed file name.
  if (format == Format::Svg)
    return {200, "image/svg+xml", "attachment; filename=\"kestrune.svg\"", std::move(*made)};
  return {200, "image/png", "attachment; filename=\"kestrune.png\"", std::move(*made)};
}

}  // namespace view::picture
