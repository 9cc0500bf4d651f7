// The bytes the sharing loop uploads: event lines in (time, id) order with a
// group of keyframe lines every 1,000 event lines, each group marked so that
// the loop can let the site forget what lies before it. Up to three
// checkpoints of the fold state let lines that arrive late (sorting before
// the last keyframe) be folded in again from an earlier point. Reads no file
// and talks to no one.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "graph/keyframe.hpp"
#include "graph/reducer.hpp"

namespace remote {

/// `bytes` as text: the same bytes when valid UTF-8, else a copy kept in
/// `fixed` with every invalid sequence replaced by U+FFFD.
std::string_view lossy_text(std::string_view bytes, std::string& fixed);

/// Where a line sorts: its time (the epoch when unreadable), then its id.
struct LineKey {
  clock::Time time;
  std::string id;
  auto operator<=>(const LineKey&) const = default;
  bool operator==(const LineKey&) const = default;
};

/// A point of the uploaded log at which the fold state is known.
struct Checkpoint {
  struct Last {
    LineKey key;
    event::Envelope envelope;  // keyframes made from here stand at it
  };
  reducer::Reducer state;     // after the first `lines` event lines
  std::optional<Last> last;   // the line the state ends with
  std::uint64_t lines = 0;    // in the stream's numbering

  /// The checkpoint after the first `n` of the sorted `lines` of `text`,
  /// whose state the caller computed.
  static Checkpoint at(std::string_view text, std::span<const keyframe::Line> lines,
                       std::size_t n, reducer::Reducer state);
};

/// Where a group of keyframe lines begins in `pending`.
struct Mark {
  std::size_t offset = 0;
  bool restart = false;
  bool operator==(const Mark&) const = default;
};

/// One event line kept for replaying from a checkpoint.
struct RecentLine {
  LineKey key;
  std::string bytes;
};

class Stream {
 public:
  /// Event lines between two keyframes.
  static constexpr std::size_t default_interval = 1000;

  /// The stream of a log read whole at start-up: its trimmed text pending.
  static Stream from_log(std::string_view log);

  /// The stream that carries on a saved share of `log`: nothing of the log
  /// pending, the restart keyframes of its whole state and then the same
  /// keyframes plain (as from_log, cleared, then restart(log)), packed once.
  static Stream resume(std::string_view log);

  /// Adds the complete lines of one poll: events sorted into `pending`
  /// (keyframe lines dropped, lines that aren't events passed on first),
  /// with a keyframe group after every `interval` event lines.
  void push(std::string_view bytes);

  /// Starts the upload over from the state of `log` (restart keyframes,
  /// then the same keyframes plain), or without one only makes a keyframe
  /// from the newest checkpoint.
  void restart(std::optional<std::string_view> log);

  /// Makes the next keyframe group and checkpoint (rolling back to an older
  /// checkpoint for late lines; setting restart_needed when none is old
  /// enough).
  void next_keyframe();

  /// Appends `events` to `pending` as one marked group; "restart": true is
  /// put into each one's data with `restart`. Nothing for an empty list.
  void queue(std::vector<event::Envelope> events, bool restart);

  /// The site offset where the last accepted keyframe group began (the
  /// loop keeps it).
  std::optional<std::uint64_t> last_mark;
  /// Whole lines queued for the site and not accepted yet.
  std::string pending;
  /// The keyframe groups in `pending`, in order.
  std::deque<Mark> marks;
  /// The event lines from the oldest checkpoint on, in push order.
  std::deque<RecentLine> recent;
  /// Oldest first; never empty, at most 3 after next_keyframe.
  std::deque<Checkpoint> checkpoints;
  /// The smallest late line since the last keyframe.
  std::optional<LineKey> late_mark;
  std::size_t interval = default_interval;
  /// The number of the line at the head of `recent`.
  std::uint64_t first_line = 0;
  std::size_t since_checkpoint = 0;
  /// Late lines sort before every checkpoint: the loop must call restart.
  bool restart_needed = false;
};

}  // namespace remote
