// Keyframes: fold states that their holder drives event by event and packs
// into keyframe events, and the trimmer that rewrites a log so that it starts
// at a keyframe, with another keyframe every `interval` event lines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/aside.hpp"
#include "core/clock.hpp"
#include "core/event.hpp"
#include "core/event_read.hpp"
#include "graph/keyframe_pack.hpp"
#include "graph/reducer.hpp"

namespace keyframe {

/// The most characters of a packed state that one keyframe event carries.
inline constexpr std::size_t part_size = 196'608;
/// The most parts that keyframe parts are joined from.
inline constexpr std::size_t max_keyframe_parts = 2048;

/// A fold state that its holder applies events to, and packs into keyframes.
class Replay {
 public:
  /// Starts from the state of `start` when it is a whole keyframe whose text
  /// decodes; else (none, another event, a part of several, a text that does
  /// not decode) from the empty state.
  explicit Replay(const event::Envelope* start = nullptr);
  /// Starts from `state`.
  explicit Replay(reducer::Reducer state) : state(std::move(state)) {}

  /// The fold state as of the last event applied.
  reducer::Reducer state;

  /// Applies one event to the state.
  void apply(const event::Envelope& e) { state.apply(e); }

  /// The keyframe events of the current state standing at `at`: ids "<at's
  /// id>~000000" onwards, at's ts, node "kestrune:keyframe", each carrying at
  /// most `part_size` characters of the packed state (at least 4).
  std::vector<event::Envelope> keyframe(const event::Envelope& at, std::size_t part_size) const {
    return parts(at, write(), part_size);
  }

  /// The current state's JSON: what keyframe packs.
  std::string write() const;
  /// The keyframe events of the state written as `json` (see keyframe).
  static std::vector<event::Envelope> parts(const event::Envelope& at, std::string_view json,
                                            std::size_t part_size);

 private:
  // The length of the last state written, so the next one is written into
  // room made at once rather than grown step by step.
  mutable std::size_t written_ = 0;
};

/// One event line of a log being trimmed.
struct Line {
  clock::Time time;  // its ts; the epoch when that is not a time
  std::string id;
  std::size_t start = 0;  // where it begins in the log text
  std::size_t end = 0;    // just after its newline (or the end of the text)
};

/// A trimmed log and the fold states behind its keyframes.
struct Trimmed {
  /// JSON lines, each ending with a newline.
  std::string text;
  /// Where in `text` each group of keyframe lines begins (none, one or two).
  std::vector<std::size_t> keyframe_offsets;
  /// The event lines in (time, id) order; offsets into `source`.
  std::vector<Line> lines;
  /// The state after the first `cut` lines, and after the first `end` lines.
  reducer::Reducer cut_state;
  reducer::Reducer end_state;
  /// The line numbers (in `lines`) of the cut and of the end.
  std::size_t cut = 0;
  std::size_t end = 0;
};

/// Rewrites a log so that it starts at a keyframe of everything before the
/// last `interval` to 2 × `interval` − 1 event lines, with a second keyframe
/// after the last whole multiple of `interval` lines. Work is done a line at
/// a time through `step`; the first keyframe is packed on a thread of its
/// own while the work goes on.
class Trimmer {
 public:
  /// A trimmer of `text`, which must outlive it and the Trimmed it gives;
  /// `interval` is at least 1. With `replay_only` every line is applied and
  /// no keyframe is made.
  Trimmer(std::string_view text, std::size_t interval, bool replay_only);
  Trimmer(Trimmer&&) = delete;  // the packing thread reads its members

  /// Does at most max(count, 1) units of work (reading a line, starting the
  /// replay, applying a line); whether the trimmer has finished.
  bool step(std::size_t count);

  /// Steps to the end and assembles the trimmed log.
  Trimmed finish() &&;

  /// The envelope of line number `n` (in sorted order), read again from the
  /// log text.
  event::Envelope line_envelope(std::size_t n) const;
  /// The envelope of the line of the log text from `start` to `end`.
  event::Envelope line_envelope(std::size_t start, std::size_t end) const;

 private:
  friend std::optional<std::pair<Replay, event::Envelope>> replay_all(std::string_view text,
                                                                      std::size_t* lines);

  bool finished() const { return replaying_ && position_ >= end_; }
  void scan_line();
  void start_replaying();
  void replay_line();
  // Keeps the state as it stands at the cut (line `at`'s) and packs its
  // keyframe on another thread.
  void keep_cut(const event::Envelope& at);

  bool replaying_ = false;
  std::size_t position_ = 0;  // scanning: a byte offset; replaying: a line number
  std::string_view text_;
  std::vector<event::Envelope> keyframes_;
  std::vector<Line> lines_;
  std::vector<event::Envelope> at_cut_, at_end_;
  Replay replay_;
  reducer::Reducer cut_state_;
  event::LineParser parser_{{.keep_trace = false, .decode = true}};  // reads the lines while scanning
  std::size_t interval_;
  std::size_t cut_ = 0, end_ = 0;
  bool leading_ = true;
  bool replay_only_;
  // at_cut_, while another thread packs it from cut_state_ (last, so that
  // it is waited for before anything it reads goes).
  std::optional<aside::Work<std::vector<event::Envelope>>> packing_cut_;
};

/// The fold state after every event line of `text` (from a whole keyframe at
/// its head, when there is one) and the envelope of the last line in (time,
/// id) order; none when the text holds no event line. When `lines` is given,
/// the number of event lines is left there.
std::optional<std::pair<Replay, event::Envelope>> replay_all(std::string_view text,
                                                             std::size_t* lines = nullptr);

/// Joins the keyframe parts at the head of `events` into one whole keyframe
/// event (the part-0 event with data {"part":0,"parts":1,"text":joined}); none
/// unless they are exactly the parts of one keyframe whose text decodes. When
/// `state` is given, the decoded state is left there.
std::optional<event::Envelope> merge_keyframe(std::span<const event::Envelope> events,
                                              std::optional<reducer::Reducer>* state = nullptr);

/// When `events` is not empty: notes the length of `out` in `offsets`, then
/// appends each event as one compact JSON line.
void write_envelopes(std::string& out, std::vector<std::size_t>& offsets,
                     const std::vector<event::Envelope>& events);

}  // namespace keyframe
