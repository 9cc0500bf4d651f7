// The live view of `kestrune tail`: the graph redrawn as events arrive, full
// screen on a terminal, or as plain frames, one per change, on anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clock.hpp"
#include "reducer.hpp"
#include "render.hpp"
#include "terminal.hpp"
#include "timeline.hpp"
#include "view/tail.hpp"

namespace live {

/// What the view shows.
struct Options {
  std::optional<std::string> session;  // an id, its first characters, or "current"
  std::chrono::nanoseconds stale{std::chrono::minutes(30)};
  bool all = false;    // start with older sessions shown
  bool ascii = false;  // plain ASCII tree glyphs
};

/// One screenful: the header, a blank row and the trees.
using Frame = std::vector<render::Row>;

/// Shows the logs of `events` until the user quits or a signal ends it (on a
/// terminal), or until the reader of standard output goes away.
std::expected<void, std::string> run(const std::filesystem::path& events, const Options& options);

/// The full-screen view on `term` over `tail` (already polled once), until a
/// quit key or a caught signal. Restores the terminal on every way out.
std::expected<void, std::string> show(view::tail::Tail& tail, const Options& options,
                                      terminal::Terminal& term);

/// Writes a plain frame to `fd` now and after each poll of `tail` that reads
/// new events; returns when writing fails (the reader went away).
std::expected<void, std::string> print_frames(view::tail::Tail& tail, const Options& options,
                                              int fd);

/// The frame of `events`: older sessions too with `show_older`, the "live"
/// mark with `live`. Fails when `--session` names no single session.
std::expected<Frame, std::string> frame(std::span<const timeline::Timed> events,
                                        const Options& options, bool show_older, bool live);

/// Writes `row` cut to `width` characters, each span in its style.
std::expected<void, std::string> print_row(terminal::Terminal& out, const render::Row& row,
                                           std::size_t width);

/// The signal handler: records the signal's number for the view's loop.
void on_signal(int signal);

/// The signal caught since the view began, or 0.
int caught_signal();

/// The roots to show, in order: all with `show_older`, else those whose last
/// event is at most a day before `now` (or after it).
std::vector<std::string> recent(const std::vector<std::string>& roots,
                                const reducer::NodeMap& nodes, bool show_older, clock::Time now);

/// The nodes under each of `roots`, breadth first, the root first; a node
/// reached twice under one root counts once.
std::vector<const reducer::Node*> descendants(const reducer::Graph& graph,
                                              const std::vector<std::string>& roots);

}  // namespace live
