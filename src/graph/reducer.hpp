// The fold: the state that events are applied to one at a time, and the
// fold of a whole list of events into a finished graph at a given moment.
// The graph's records are in graph.hpp, included here for every caller.
//
// Everything here is a pure function of the events, a moment and a stale
// threshold: nothing reads a file, the clock or the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "core/timed.hpp"
#include "graph/graph.hpp"  // IWYU pragma: export
#include "graph/text_table.hpp"

namespace store {
class Spent;
}  // namespace store

namespace reducer {

// ---- Fold state ----------------------------------------------------------

/// A spawn request as the index files it: (requested_at, requesting node id,
/// call_id); sets of them are ordered oldest request text first.
using FiledRequest = std::tuple<std::string, std::string, std::string>;
/// A set of filed requests, searchable by a tuple of three string_views.
using Requests = std::set<FiledRequest, std::less<>>;

/// A filed request's fields as views, to search Requests with.
using RequestKey = std::tuple<std::string_view, std::string_view, std::string_view>;

/// What a pending request starts, which pairing keeps apart.
enum class RequestClass : unsigned { Agent, ForegroundSession, BackgroundSession };

/// Hash and equality of (root session id, request class) slots, searchable
/// by a pair of a string_view and a class.
struct SlotHash {
  using is_transparent = void;
  template <typename Slot>
  std::size_t operator()(const Slot& slot) const {
    return TextHash{}(slot.first) ^ static_cast<std::size_t>(slot.second);
  }
};
struct SlotEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return a.second == b.second && std::string_view(a.first) == std::string_view(b.first);
  }
};

/// Where a node's spawn request stands: its spawn's position and, when the
/// request opened a wait, that wait's position.
struct Call {
  std::size_t spawn = 0;
  std::optional<std::size_t> wait;
  bool operator==(const Call&) const = default;
};

/// The lookups the fold keeps in step with the nodes' spawns and waits.
struct Index {
  /// node id -> call_id -> its request.
  GrowingTextMap<GrowingTextMap<Call>> calls;
  /// node id -> positions of its spawns without a title, neither background
  /// nor returned.
  TextMap<std::set<std::size_t>> open;
  /// (root session id, request class) -> requests that still wait for the
  /// node they start.
  std::unordered_map<std::pair<std::string, RequestClass>, Requests, SlotHash, SlotEqual> pending;
  /// spawn title -> titled requests whose child is not known yet.
  std::map<std::string, Requests, std::less<>> titled;
  /// node id -> wait_id -> positions of its open waits with that id.
  TextMap<TextMap<std::set<std::size_t>>> waits;
  /// target node id -> (waiting node id, wait position) of open waits on it.
  TextMap<std::set<std::pair<std::string, std::size_t>>> targets;
  /// node id -> message_ids of the messages it sent.
  GrowingTextMap<GrowingTextSet> sent;

  /// The request `call_id` of `node`, or none.
  std::optional<Call> call(std::string_view node, std::string_view call_id) const;
};

/// What is known of a session's end.
struct Ended {
  clock::Time time;  // the end's time; the epoch when its ts is not a time
  std::string ts;    // the end's ts as it came
  bool quick = false;  // ended less than 2 s after its recorded start, or before it
  bool operator==(const Ended&) const = default;
};

/// The sessions that started at one same instant without a request claiming
/// them.
struct UnpairedRuns {
  std::string ts;
  clock::Time time;
  std::vector<std::string> sessions;
  bool operator==(const UnpairedRuns&) const = default;
};

class Reducer;

/// Answers whether one node lies above another: a short walk up the parent
/// links, and beyond it the nodes' places in a numbering in tree order, so
/// that a long chain isn't walked again and again. The numbering is made
/// afresh, all at once, when a long walk needs it and a numbered node has
/// changed parents since. A copy starts without it.
class Ancestry {
 public:
  Ancestry() = default;
  Ancestry(const Ancestry&) {}
  Ancestry& operator=(const Ancestry&) {
    spans_.clear();
    fresh_ = false;
    return *this;
  }
  Ancestry(Ancestry&&) noexcept = default;
  Ancestry& operator=(Ancestry&&) noexcept = default;

  /// Notes that the parent link of `child` is about to change.
  void moving(const Node& child) {
    if (fresh_ && spans_.contains(&child)) fresh_ = false;
  }
  /// Whether `target` is `start` or is reached walking up parent links from
  /// it, in the nodes of `r`.
  bool above(const Reducer& r, std::string_view start, std::string_view target);

 private:
  struct Span {
    std::uint32_t in, out;  // the places where the node's subtree begins and ends
  };
  void number(const Reducer& r);
  std::optional<bool> by_number(const Reducer& r, const Node* n, std::string_view target) const;
  std::unordered_map<const Node*, Span> spans_;
  bool fresh_ = false;
};

/// The records of the fold state, which a copy of the state copies one by one.
struct FoldRecords {
  /// Every node by id. Nodes are only ever added (by Reducer::add), never
  /// removed; a map put here whole is indexed by Reducer::reindex.
  NodeMap nodes;
  /// Process text -> the session that runs in it.
  std::map<std::string, std::string, std::less<>> processes;
  /// call_id -> nodes that made a request with it, in request order. Hashed:
  /// the fold only adds and looks up entries; write_state writes them in key
  /// order.
  GrowingTextMap<std::vector<std::string>> requesters;
  /// Session id -> what is known of its latest end (hashed, like requesters).
  TextMap<Ended> ended;
  /// Session id -> time of its latest start (hashed, like requesters).
  TextMap<clock::Time> started;
  /// The sessions of the latest start instant that no request claimed.
  std::optional<UnpairedRuns> unpaired_runs;
  /// Ids of status events treated as late.
  std::set<std::string> late;
  /// Lookups kept in step with the nodes' spawns and waits.
  Index index;
};

/// The fold state: events are applied to it one at a time.
class Reducer : public FoldRecords {
 public:
  Reducer() = default;
  /// A copy indexes its own nodes.
  Reducer(const Reducer& other) : FoldRecords(other) { lookup_.rebuild(nodes); }
  Reducer& operator=(const Reducer& other) {
    if (this != &other) {
      FoldRecords::operator=(other);
      lookup_.rebuild(nodes);
      ancestry_ = other.ancestry_;
    }
    return *this;
  }
  Reducer(Reducer&&) noexcept = default;
  Reducer& operator=(Reducer&&) noexcept = default;

  /// The node `id`, or nullptr (a hashed lookup).
  Node* find(std::string_view id) { return lookup_.find(id); }
  const Node* find(std::string_view id) const { return lookup_.find(id); }
  /// The node `id`, which the caller knows to exist; a missing one means the
  /// state is corrupt, and ends the process with an internal error.
  Node& at(std::string_view id);
  /// Puts a node `id`, which is not a node yet, into `nodes`: all its fields
  /// but the id have their defaults. The new node.
  Node& add(std::string_view id);
  /// The answers to whether one node lies above another (see is_ancestor);
  /// set_parent tells it of every change of a parent.
  Ancestry& ancestry() const { return ancestry_; }

  /// Applies one envelope; "keyframe" events leave the state untouched.
  void apply(const event::Envelope& envelope);
  /// The same with the envelope's payload decoded already (Payload::parse of
  /// its type and data); the envelope's data isn't read.
  void apply(const event::Envelope& envelope, const event::Payload& payload);

  /// Rebuilds the node lookup and `index` from the nodes, their spawns,
  /// waits and messages, and empties `late`, as after reading a packed state.
  void reindex();

  /// Finishes the graph at `now` with the stale threshold `stale`: asking
  /// ages, task counts, headlines, stale flags, blocked records, children and
  /// root order. Consumes the state.
  Graph finish(clock::Time now, std::chrono::nanoseconds stale) &&;

  /// The graph finish() would give, lent to `use` without copying the state:
  /// the nodes go into the graph for the call and come back afterwards, as
  /// they were. `use` may change the fields that finishing sets and the
  /// titles of any node, and the tasks of the nodes named in `touched`;
  /// nothing else, and it adds and removes no node.
  void lend(clock::Time now, std::chrono::nanoseconds stale,
            std::span<const std::string> touched, const std::function<void(Graph&)>& use);

 private:
  // Finishes the nodes where they are (all of finish() but handing them
  // over), setting the roots and the recheck of `g`.
  void finish_nodes(clock::Time now, std::chrono::nanoseconds stale, Graph& g);

  // Always indexes exactly `nodes`: add() files each new node, a copy and
  // reindex() index the whole map, and a move carries it along with the map.
  NodeLookup lookup_;
  mutable Ancestry ancestry_;
};

// ---- Folding -------------------------------------------------------------

/// Folds `events` (taken over) into a graph: sorted by (time, id), applied
/// from the state of `start` when it is a whole decodable keyframe (else from
/// the empty state), then finished at `now` with the stale threshold.
Graph reduce_from(const event::Envelope* start, std::vector<timeline::Timed> events,
                  clock::Time now, std::chrono::nanoseconds stale);

/// reduce_from for envelopes that the caller keeps (as store::load_events
/// gives them), each time parsed once here.
Graph reduce_from(const event::Envelope* start, std::span<const event::Envelope> events,
                  clock::Time now, std::chrono::nanoseconds stale);

/// The fold state of the raw lines of logs (as store::load_lines gives
/// them), applied in time order with no starting keyframe: its `finish` is
/// the graph of reduce_from. Each line is read when its turn comes and
/// dropped once applied, so that only the state stays in memory. Adds the
/// number of lines that aren't envelopes to `unreadable`. With `last`, sets
/// it to the latest (time, id) of the lines that have one, or none. With
/// `spent`, which follows these same lines, tells it of each line as the
/// fold is done with it.
Reducer fold_lines(std::span<const std::string_view> lines, std::size_t& unreadable,
                   std::optional<std::pair<clock::Time, std::string>>* last = nullptr,
                   store::Spent* spent = nullptr);

/// The state carried by `envelope` when it is a whole keyframe (part 0 of 1)
/// whose text decodes; else none.
std::optional<Reducer> whole_keyframe_state(const event::Envelope& envelope);

// ---- Fold states as JSON (keyframes) -------------------------------------

/// Appends the compact JSON of the state's six serialised parts ("nodes",
/// "processes", "requesters", "ended", "started", "unpaired_runs") to `out`.
void write_state(const Reducer& r, std::string& out);

/// Reads a state's JSON (unpacked), checks that it is consistent and rebuilds
/// its index; the error says what is wrong.
std::expected<Reducer, std::string> read_state(std::string_view json);

/// The fold state packed in a keyframe's text, or none when it doesn't read.
std::optional<Reducer> decode_state(std::string_view text);

// ---- Event times and node ids -------------------------------------------

/// The envelope's time; the epoch when its ts is not a time.
clock::Time event_time(const event::Envelope& envelope);

/// The root session id of a node id (text before the first "/").
std::string_view root_of(std::string_view id);

}  // namespace reducer
