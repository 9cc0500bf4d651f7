// The web viewer's pictures of one node: /api/image.svg and /api/image.png,
// drawn from the event list as it stands or as of one of its events.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "graph/timeline.hpp"

namespace view::picture {

/// The two kinds of picture.
enum class Format { Svg, Png };

/// A picture that could not be made: the viewer answers 500 with the message.
struct Failed {
  std::string message;
};

/// Why there is no picture: nothing to draw (404), or drawing failed (500).
using Failure = std::variant<timeline::NotFound, Failed>;

/// The picture of the node `root` with its tree, light or `dark`, from
/// `events` folded at clock::now or, with `until`, as of that event (then
/// without the stores' `titles`): SVG text or PNG bytes. Not found: "no event
/// {}" for an unknown `until`, "no node {} at that point" for a root that
/// isn't in that graph.
std::expected<std::string, Failure> image(std::span<const timeline::Timed> events,
                                          const std::optional<std::string>& until,
                                          std::string_view root, bool dark, Format format,
                                          std::chrono::nanoseconds stale,
                                          const std::map<std::string, std::string>& titles);

/// A whole answer of a picture route.
struct Reply {
  int status = 200;
  std::string_view content_type;
  std::string_view disposition;  // the Content-Disposition header's value, or empty
  std::string body;
};

/// The answer of the route for `format` to its query values "root" (needed:
/// "missing root" without it), "theme" (dark only when exactly "dark") and
/// "until".
Reply route(Format format, const std::optional<std::string>& root,
            const std::optional<std::string>& theme, const std::optional<std::string>& until,
            std::span<const timeline::Timed> events, std::chrono::nanoseconds stale,
            const std::map<std::string, std::string>& titles);

}  // namespace view::picture
