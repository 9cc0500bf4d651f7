/*
 * Builds the picture that `snapshot` prints the path of. snapshot_picture refuses a graph with no
 * roots and picks sessions relative to the working folder when it can be read. It draws them as
 * SVG and turns that into PNG unless an SVG was asked for with --out. It then writes the --out
 * file, or hands the bytes to save_picture. save_picture makes the images folder and tries the
 * names from picture_name until one can be created. Every path returned to a caller passes through
 * shown.
 */
#include "cli/snapshot.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/store.hpp"
#include "core/utf8.hpp"
#include "view/image.hpp"

namespace cli {

namespace {

/// The most names tried in the images folder.
constexpr int max_attempts = 1000;

// Gives path text for messages and printed output: the native path string converted with
// json::to_utf8.
std::string shown(const std::filesystem::path& path) { return json::to_utf8(path.native()); }

}  // namespace

// For example, a data folder of /d gives "no sessions recorded yet in /d. " followed by
// install_hint, so the hint always ends the sentence.
std::string no_sessions(const std::filesystem::path& data_dir) {
  return fmt::format("no sessions recorded yet in {}. {}", shown(data_dir), install_hint);
}

// Any attempt of 1 or less gets no suffix, so the first try and a zero or negative attempt give
// the same name; attempt 3 gives "kestrune-<stamp>-3.png".
std::string picture_name(clock::Time now, int attempt) {
  // "YYYY-MM-DDTHH:MM:SS..." as "YYYYMMDD-HHMMSS".
  std::string t = clock::format(now);
  // The fixed offsets assume clock::format puts its separators at positions 4, 7, 10, 13 and 16.
  // Each substr keeps the digits between them, giving an 8-digit date, a dash and a 6-digit time.
  std::string stamp = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) +
                      t.substr(14, 2) + t.substr(17, 2);
  if (attempt <= 1) return fmt::format("kestrune-{}.png", stamp);
  return fmt::format("kestrune-{}-{}.png", stamp, attempt);
}

std::expected<std::filesystem::path, std::string> save_picture(
    const std::filesystem::path& data_dir, std::string_view bytes,
    clock::Time now) {
  std::filesystem::path folder = data_dir / "images";
  if (auto made = store::make_dirs(folder); !made)
    return std::unexpected(fmt::format("creating {}: {}", shown(folder), made.error().text()));
  // Each pass builds the next candidate name from the same `now`, so the names differ only by
  // attempt number and all share one stamp.
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path path = folder / picture_name(now, attempt);
    auto written = store::write_new(path, bytes);
    if (written) return path;
    // Only an already-existing file moves on to the next name. Any other write error ends the loop
    // at once. At attempt 1000 even EEXIST is returned, naming that last path.
    if (written.error().code == EEXIST && attempt < max_attempts) continue;
    return std::unexpected(fmt::format("writing {}: {}", shown(path), written.error().text()));
  }
}

std::expected<std::string, std::string> snapshot_picture(const Snapshot& options, bool svg,
                                                         const LoadedGraph& loaded) {
  const reducer::Graph& graph = loaded.graph;
  // Fails before any choice of sessions is made, so an empty data folder always gets the install
  // hint rather than an error from pick_roots.
  if (graph.roots.empty()) return std::unexpected(no_sessions(loaded.data_dir));
  std::optional<std::filesystem::path> here;
  std::error_code ec;
  // Uses the error_code overload, so an unreadable working folder does not throw. It just leaves
  // `here` empty for pick_roots.
  if (auto cwd = std::filesystem::current_path(ec); !ec) here = std::move(cwd);
  auto roots = pick_roots(graph, options.session, options.all, here);
  if (!roots) return std::unexpected(roots.error());

  std::string bytes = image::svg(graph, *roots, {clock::now(), options.theme});
  // SVG is kept only when it goes to --out. Without --out the picture is always converted to PNG,
  // whatever `svg` says, because the images folder names are always .png.
  if (!(options.out && svg)) {
    auto png = image::png(bytes);
    if (!png) return std::unexpected(png.error());
    bytes = std::move(*png);
  }
  if (options.out) {
    if (auto written = write_output(*options.out, options.force, bytes); !written)
      return std::unexpected(written.error());
    return shown(*options.out);
  }
  // The file name's stamp comes from the system clock at save time, read separately from the
  // clock::now that stamps the drawing.
  auto saved = save_picture(loaded.data_dir, bytes, std::chrono::system_clock::now());
  if (!saved) return std::unexpected(saved.error());
  return shown(*saved);
}

}  // namespace cli
