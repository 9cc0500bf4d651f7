// The pieces of the live view, for its tests.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "view/live.hpp"
#include "view/terminal.hpp"

namespace live {

/// The full-screen view on `term` over `feed` (already polled once), until a
/// quit key or a caught signal. Restores the terminal on every way out.
std::expected<void, std::string> show(Feed& feed, const Options& options,
                                      terminal::Terminal& term);

/// Writes a plain frame to `fd` now and after each poll of `feed` that reads
/// new events; returns when writing fails (the reader went away).
std::expected<void, std::string> print_frames(Feed& feed, const Options& options,
                                              int fd);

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
