// What the commands share: the whole graph loaded from the logs, the choice
// of sessions they show, how a command writes its output file, how it tells
// of logs left out, and how the commands that run once keep their memory.
//
// The names are the command line's (cli::), but the sharing loop, the views
// and the install write files or choose sessions too, and they sit below the
// command line: so this lives here, just above the graph it chooses from.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "graph/reducer.hpp"

namespace cli {

/// Writes `bytes` to `path`: as a new file only, or with `force` replacing
/// whatever is there whole (a regular file keeps its permission bits).
std::expected<void, std::string> write_output(const std::filesystem::path& path, bool force,
                                              std::string_view bytes);

/// Takes `value` out of the way without destroying it: its memory goes back
/// with the process. For the large read-only structures of the commands that
/// load the whole graph, print and exit, where freeing millions of small
/// blocks one by one costs more than the rest of the command's work.
template <typename T>
void leave_to_exit(T&& value) {
  static_cast<void>(new std::decay_t<T>(std::forward<T>(value)));
}

/// `minutes` as a stale threshold, saturating instead of overflowing.
std::chrono::nanoseconds stale_threshold(std::uint64_t minutes);

/// The graph of every recorded event, with the data folder it came from.
struct LoadedGraph {
  reducer::Graph graph;
  std::filesystem::path data_dir;
};

/// Tells on standard error that each of the logs `files` couldn't be read
/// and was left out. load_graph tells so of the logs it reads, and the live
/// views (view/live.cpp, view/server.cpp) of each log their feed leaves out,
/// all in the same words: so it is here with load_graph, below the views.
void tell_left_out(const std::vector<std::filesystem::path>& files);

/// Reads every log of the data folder's events folder (warning on standard
/// error about unreadable lines and files) and folds it at clock::now with a
/// stale threshold of `stale_minutes`.
std::expected<LoadedGraph, std::string> load_graph(std::uint64_t stale_minutes);

/// The graph's roots, in order: all of them with `all`, else those whose last
/// event is a time not earlier than `cutoff`.
std::vector<std::string> recent_roots(const reducer::Graph& graph, bool all, clock::Time cutoff);

/// The roots a command shows: with `recent` those active in the last day (or
/// the latest root); else the session named by `session` ("current" or none:
/// the session this runs in, else the latest in `folder`, else the latest).
std::expected<std::vector<std::string>, std::string> pick_roots(
    const reducer::Graph& graph, const std::optional<std::string>& session, bool recent,
    const std::optional<std::filesystem::path>& folder);

/// The recorded session this process runs in (from the linking variables or
/// CLAUDE_CODE_SESSION_ID), when the graph has it.
std::optional<std::string> current_session(const reducer::NodeMap& nodes);

/// The one node whose id is `query`, or that begins with it (in full or
/// after its last "/" or ":"); else an error saying none or how many match.
std::expected<std::string, std::string> match_session(const reducer::Graph& graph,
                                                      std::string_view query);

/// The topmost ancestor in the graph of the node `id` (which is in it).
std::string root_of(const reducer::NodeMap& nodes, std::string_view id);

/// The graph cut down to the sessions of `chosen` with everything under them,
/// the sessions they exchanged messages with, and the sessions that kept ones
/// spawned or wait on.
reducer::Graph only(reducer::Graph graph, const std::vector<std::string>& chosen);

/// Whether two paths name the same place, component by component (repeated
/// and trailing "/" and inner "." make no difference).
bool same_path(std::string_view a, std::string_view b);

}  // namespace cli
