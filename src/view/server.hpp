// The local web viewer (`kestrune view`): listeners on 127.0.0.1 and [::1],
// the run key, the data routes (/api/info, /api/graph, /api/stream), the
// process record that a later viewer reads, and the take-over of a viewer
// already on the port. Its parts, for its tests, are in server_internal.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace view {

using namespace std::chrono_literals;

/// What `view` was asked for.
struct Options {
  std::filesystem::path events;
  std::chrono::nanoseconds stale = 30min;
  std::uint16_t port = 7777;
  bool open = false;
};

/// The `view` command: start(), then serve until the process is killed.
/// Returns only with an error, or when an existing viewer was left running.
std::expected<void, std::string> run(const Options& options);

}  // namespace view
