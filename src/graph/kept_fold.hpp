// Fold states kept while logs grow: the live state, to which events later
// than every one folded are applied as they arrive, and states kept at
// intervals of events, from which a past moment, or the live state after a
// late event, is folded without starting again from the first event. `tail`'s
// feed keeps its fold here, and the web viewer its fold and its documents.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "graph/reducer.hpp"
#include "graph/timeline.hpp"

namespace timeline {

/// An event's place in the fold's order: its time, its id as bytes, then
/// where it was read. With no source, any event of the same time and id may
/// come before it.
struct Place {
  clock::Time time;
  std::string id;
  std::optional<Source> source;
};

/// The place of `event`.
Place place_of(const Timed& event);

/// A fold state kept over events that arrive in batches, with copies of it
/// kept every `interval` events (none with an interval of 0), none past
/// 1/`reach` of the events folded by the end of the batch that passes it (a
/// copy costs memory as the state does). The interval doubles whenever more
/// than `most` copies would be kept, dropping every other one. Not locked:
/// one thread at a time.
class KeptFold {
 public:
  /// A fold of nothing; `interval`, `most` and `reach` as above.
  explicit KeptFold(std::size_t interval = 0, std::size_t most = 0, std::size_t reach = 1);

  /// Starts again from `state`, the fold of `count` events of which the
  /// latest is at `last` (none: nothing was folded). Drops the copies.
  void reset(reducer::Reducer state, std::size_t count, std::optional<Place> last);

  /// Applies `added`, in the fold's order, when none of them sorts before
  /// the latest event folded, and answers true; otherwise applies nothing and
  /// answers false, and the holder folds again (see rewind and reset).
  bool extend(std::span<const Timed> added);

  /// Goes back to the latest copy kept of the fold of at most the first
  /// `count` events, dropping every later copy, and answers how many events
  /// it folded; the next extend() takes its events without comparing. With
  /// no such copy: answers 0 and changes nothing, for a reset().
  std::size_t rewind(std::size_t count);

  /// The latest copy kept of the fold of at most the first `count` events,
  /// with the number it folded; none when there is none.
  std::optional<std::pair<std::size_t, const reducer::Reducer*>> before(std::size_t count) const;

  /// The state.
  reducer::Reducer& state() { return state_; }
  const reducer::Reducer& state() const { return state_; }
  /// How many events were folded into the state.
  std::size_t size() const { return count_; }
  /// How many copies are kept.
  std::size_t copies() const { return copies_.size(); }

 private:
  reducer::Reducer state_;
  std::size_t count_ = 0;
  std::optional<Place> last_;
  std::size_t interval_;
  std::size_t most_;
  std::size_t reach_;
  std::vector<std::pair<std::size_t, reducer::Reducer>> copies_;  // by count, rising
};

/// The web viewer's graph documents (graph_with's, byte for byte) over an
/// event list that grows. The live fold is kept and takes the events that
/// arrive; a live document is kept for each root asked until the events, the
/// overlays or the passing of time change it (changes_at), and a past one
/// until the events or overlays change. The live graph finished for one root
/// gives the documents of every root asked in the latest changes too, as the
/// open pages ask each of theirs again at every change. Not locked: one
/// thread at a time.
class Documents {
 public:
  /// How many events apart states are first kept, how many at most, and
  /// the share of the events they may reach (1/2): the state of 100,000
  /// events takes about as much memory as a quarter of their list.
  static constexpr std::size_t first_interval = 8192;
  static constexpr std::size_t most_copies = 1;
  static constexpr std::size_t copies_reach = 2;

  /// Documents of no events, with the stale threshold `stale`, keeping
  /// states `interval` events apart at first, `most` at most.
  explicit Documents(std::chrono::nanoseconds stale, std::size_t interval = first_interval,
                     std::size_t most = most_copies);

  /// Takes the event list after a change: the events before `from` are those
  /// of the list taken last, in the same order (from is 0 after a reset).
  /// The list is borrowed: it must stay as it is until the next update, and
  /// its holder is left the only one, free to change it in place then.
  void update(const std::vector<Timed>& events, std::size_t from);

  /// The list borrowed.
  const std::vector<Timed>& events() const { return *events_; }

  /// graph_with(events(), until, root, now, stale, overlays).
  std::expected<std::string, NotFound> graph(const std::optional<std::string>& until,
                                             const std::optional<std::string>& root,
                                             clock::Time now, const Overlays& overlays);

  /// Makes, from one live graph finished at `now`, the documents of the
  /// roots asked live in the latest changes whose kept answers don't hold at
  /// `now` with `overlays`, for their pages to ask after a change.
  void prepare(clock::Time now, const Overlays& overlays);

  /// How many documents were made rather than given as kept.
  std::size_t made() const { return made_; }
  /// How many times the live graph was finished.
  std::size_t finished() const { return finished_; }
  /// The live fold.
  const KeptFold& fold() const { return fold_; }

 private:
  // The document of the graph as of the first `count` events, made from the
  // nearest state kept before it.
  std::string past(std::size_t count, const std::string& until,
                   const std::optional<std::string>& root, const Overlays& overlays);

  struct Answer {
    Overlays overlays;
    clock::Time as_of;                 // the now it was made at (live)
    std::optional<clock::Time> until;  // when it stops holding (live); none: never
    std::expected<std::string, NotFound> body;

    // Whether it answers (`until` given: past) at `now` with `overlays`.
    bool holds(bool past, clock::Time now, const Overlays& overlays) const;
  };
  using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;  // until, root
  // Kept answers by key; the most kept before all are dropped.
  static constexpr std::size_t most_answers = 64;
  // How many changes of the events a root asked live stays among those made
  // with every live graph finished, and how many such roots at most.
  static constexpr std::size_t asked_changes = 2;
  static constexpr std::size_t most_asked = 8;

  // The roots asked live in the latest changes whose kept answers don't hold
  // at `now` with `overlays`; forgets those asked before.
  std::vector<std::optional<std::string>> lately(clock::Time now, const Overlays& overlays);
  // Keeps the live documents of `roots` (at least one), all made from one
  // graph finished at `now`; the last one's answer.
  const Answer& make_live(std::span<const std::optional<std::string>> roots, clock::Time now,
                          const Overlays& overlays);
  // Keeps `answer` under `key`, dropping every kept answer when there are
  // too many.
  const Answer& keep(Key key, Answer answer);

  std::chrono::nanoseconds stale_;
  const std::vector<Timed>* events_;
  KeptFold fold_;
  std::map<Key, Answer> answers_;
  std::size_t made_ = 0;
  std::size_t finished_ = 0;
  std::size_t updates_ = 0;
  std::map<std::optional<std::string>, std::size_t> asked_;  // live root -> updates_ when asked
  NodeEvents index_;  // of events_
};

}  // namespace timeline
