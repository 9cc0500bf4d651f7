// The pictures `snapshot` saves: the chosen sessions drawn as SVG or PNG,
// written to the --out file or to a new file in the data folder's images
// folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "core/clock.hpp"
#include "graph/choice.hpp"

namespace cli {

/// The no-sessions hint shared by the messages of tree and snapshot.
inline constexpr std::string_view install_hint =
    "Run `kestrune install claude-code` (or `install codex`), then start a new session.";

/// The error of a picture (or a choice of sessions) asked of a data folder
/// where nothing was recorded yet.
std::string no_sessions(const std::filesystem::path& data_dir);

/// The file name of the `attempt`th try (from 1) of a picture saved at `now`
/// (UTC): "kestrune-YYYYMMDD-HHMMSS.png", then "kestrune-YYYYMMDD-HHMMSS-2.png"...
std::string picture_name(clock::Time now, int attempt);

/// Writes `bytes` as a new file in the images folder of `data_dir` (made
/// with mode 0700 when missing) under the first free name for `now`, trying
/// at most 1000 names; the path written.
std::expected<std::filesystem::path, std::string> save_picture(
    const std::filesystem::path& data_dir, std::string_view bytes,
    clock::Time now);

/// The picture of `snapshot`: the sessions its options choose from the
/// loaded graph, stamped with clock::now, as SVG when `svg` and as PNG
/// otherwise, written to --out or saved in the images folder; the path to
/// print.
std::expected<std::string, std::string> snapshot_picture(const Snapshot& options, bool svg,
                                                         const LoadedGraph& loaded);

}  // namespace cli
