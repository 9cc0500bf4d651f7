// The live view of `kestrune tail`: the graph redrawn as events arrive, full
// screen on a terminal, or as plain frames, one per change, on anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/store.hpp"
#include "core/tail.hpp"
#include "graph/kept_fold.hpp"
#include "graph/reducer.hpp"
#include "graph/render.hpp"
#include "graph/timeline.hpp"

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

/// The logs of an events folder read as they grow and folded as they are
/// read. New events later than every event folded are applied to the fold
/// state as they come; an earlier one, or logs reset (a log removed,
/// shortened, replaced or written anew), fold again from the lines kept in memory, so no log is read
/// twice. The graph is the one of view::tail::Tail's events. Not locked: one
/// thread at a time.
class Feed {
 public:
  /// A reader of `folder` that has read nothing yet.
  explicit Feed(std::filesystem::path folder);

  /// Reads what was appended since the last poll. True when events were added
  /// or the logs were reset. On an error nothing of this poll's reading is
  /// kept, so the next poll reads the same lines again.
  std::expected<bool, store::Error> poll();

  /// The graph of every event read since the last reset, finished at `now`.
  /// The first graph after the first fold is finished from the fold state
  /// itself, which is folded again from the kept lines when next needed: a
  /// copy of the whole state would cost the first frame as much as the
  /// graph's finish, and `tail | head` needs no state after it.
  reducer::Graph graph(clock::Time now, std::chrono::nanoseconds stale);

  /// How many events were read since the last reset.
  std::size_t size() const { return fold_.size(); }

  /// The events folder.
  std::filesystem::path folder;
  /// When set, a log that can't be read (a folder named like one) is left
  /// out of the poll, noted in left_out, and tried again on the next,
  /// instead of failing it.
  bool skip_unreadable = false;
  view::tail::LeftOut left_out;

 private:
  // Folds every line kept, from the empty state, in the order of their
  // sources.
  void refold();
  // Folds again when the first graph took the state.
  void restore();

  // The lines of one text read, in lines_.
  struct Span {
    const view::tail::Chunk* text;
    std::size_t first, count;
  };

  view::tail::Offsets offsets_;
  std::deque<view::tail::Chunk> texts_;  // what was read, never moved once kept
  std::vector<std::string_view> lines_;  // the lines that aren't blank
  std::vector<Span> spans_;              // of lines_, in order
  bool in_order_ = true;                 // lines_ in the order of their sources, not as read
  timeline::KeptFold fold_;
  bool first_graph_ = true;  // no graph was finished yet
  bool taken_ = false;       // a graph took the state, which must be folded again
};

/// Shows the logs of `events` until the user quits or a signal ends it (on a
/// terminal), or until the reader of standard output goes away.
std::expected<void, std::string> run(const std::filesystem::path& events, const Options& options);

/// The frame of `graph`, folded from `events` events at `now`: older
/// sessions too with `show_older`, the "live" mark with `live`. Fails when
/// `--session` names no single session.
std::expected<Frame, std::string> frame(const reducer::Graph& graph, std::size_t events,
                                        const Options& options, bool show_older, bool live,
                                        clock::Time now);

/// The frame of `events` folded now.
std::expected<Frame, std::string> frame(std::span<const timeline::Timed> events,
                                        const Options& options, bool show_older, bool live);

}  // namespace live
