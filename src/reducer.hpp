// The session graph: the records of its nodes and their JSON form, the fold
// state that events are applied to one at a time, and the fold of a whole
// list of events into a finished graph at a given moment.
//
// Everything here is a pure function of the events, a moment and a stale
// threshold: nothing reads a file, the clock or the environment.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "event.hpp"
#include "timeline.hpp"

namespace reducer {

using Text = std::optional<std::string>;

/// A session (or a recorded command) versus a subagent inside a session.
enum class NodeKind { Session, Agent };
/// Which end of a message a node's copy stands for.
enum class Direction { Sent, Received };

/// The JSON names: "session"/"agent", "sent"/"received".
std::string_view name(NodeKind k);
std::string_view name(Direction d);

/// The value of a JSON name (exact, case-sensitive), or none.
std::optional<NodeKind> node_kind_from(std::string_view name);
std::optional<Direction> direction_from(std::string_view name);

/// One entry of a node's task list.
struct Task {
  std::string id;
  std::string text;
  Text active_text;
  event::TaskStatus status = event::TaskStatus::Pending;
  bool operator==(const Task&) const = default;
};

/// One request by a node to start an agent or a session.
struct Spawn {
  std::string call_id;
  event::SpawnKind kind = event::SpawnKind::Agent;
  Text agent_type;
  Text purpose;
  bool background = false;
  std::optional<bool> run;
  Text title;
  Text child;
  bool returned = false;
  std::string requested_at;
  bool operator==(const Spawn&) const = default;
};

/// One wait of a node, on another node or on a spawn request.
struct Wait {
  std::string wait_id;
  Text on;
  Text reason;
  bool open = true;
  bool spawn = false;
  std::string started_at;
  Text ended_at;
  bool operator==(const Wait&) const = default;
};

/// One message, on the sender's node and (when it is a node) the recipient's.
struct Message {
  std::string message_id;
  Direction direction = Direction::Sent;
  std::string peer;
  Text reply_to;
  Text summary;
  Text body;
  std::string ts;
  bool operator==(const Message&) const = default;
};

/// Why a live node cannot go on: what it waits on and what stands before it.
struct Blocked {
  std::vector<std::string> on;
  std::uint64_t starting = 0;
  std::uint64_t nodes = 0;
  std::uint64_t open_tasks = 0;
  bool cycle = false;
  bool operator==(const Blocked&) const = default;
};

/// One session, subagent or recorded command of the graph. The field order is
/// the key order of its JSON form.
struct Node {
  std::string id;
  NodeKind kind = NodeKind::Session;
  std::string provider;
  Text parent;
  std::vector<std::string> children;
  event::State state = event::State::Idle;
  Text summary;
  Text attention;
  Text title;
  Text cwd;
  Text agent_type;
  Text purpose;
  std::optional<bool> background;
  Text spawned_by;
  Text requested_by;
  Text link;
  Text process;
  std::vector<Task> tasks;
  std::vector<Spawn> spawns;
  std::vector<Wait> waits;
  std::vector<Message> messages;
  Text started_at;
  Text ended_at;
  std::string last_event_at;
  std::map<std::string, std::string> asking;  // label -> time it began
  bool planning = false;
  bool stopped = false;
  Text asked_at;
  std::uint64_t background_agents = 0;
  Text headline;
  std::uint64_t open_tasks = 0;
  std::optional<Blocked> blocked;
  bool stale = false;

  /// Appends the compact JSON object of this node to `out` (no white space,
  /// absent optional values, empty asking, false planning/stopped and a zero
  /// background_agents left out).
  void to_json(std::string& out) const;

  /// Reads one node from its JSON object: unknown keys are skipped, a key
  /// given twice or a missing always-written key is an error, absent or null
  /// optional values read as nothing.
  static std::expected<Node, std::string> from_json(std::string_view text);

  bool operator==(const Node&) const = default;
};

/// A map of nodes by id, in byte order of the ids.
using NodeMap = std::map<std::string, Node, std::less<>>;

/// Reads a JSON object from node id to node (each as Node::from_json reads
/// it); a repeated id keeps the later node. Any error fails the whole map.
std::expected<NodeMap, std::string> nodes_from_json(std::string_view text);

/// Appends the pretty JSON object (two-space indent, ": ") of `nodes` to
/// `out`, each value a node in the same layout, indented for nesting `level`.
void nodes_to_json_pretty(const NodeMap& nodes, std::string& out, int level);

/// Appends `values` as a pretty JSON array of strings indented for `level`.
void strings_to_json_pretty(const std::vector<std::string>& values, std::string& out, int level);

// ---- Fold state ----------------------------------------------------------

/// Hash and equality that let maps keyed by std::string be searched with a
/// string_view. The keys are node ids and the like, a few dozen bytes each:
/// they are hashed eight bytes at a time, which takes a fraction of the
/// general purpose string hash's work. Nothing walks these maps in hash
/// order.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    constexpr std::uint64_t k = 0x9e3779b97f4a7c15;
    auto mix = [&](std::uint64_t h, std::uint64_t w) {
      h = (h ^ w) * k;
      return h ^ (h >> 29);
    };
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t h = n * k;
    if (n < 8) {
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < n; ++i) w = w << 8 | static_cast<unsigned char>(p[i]);
      return mix(h, w);
    }
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      h = mix(h, w);
    }
    // The last eight bytes, which may overlap the words before them.
    std::memcpy(&w, p + n - 8, 8);
    return mix(h, w);
  }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

/// A table of entries keyed by text that is only ever added to: the entries
/// in the order they were added, and an open-addressed table of their
/// positions. A lookup is one hash and, mostly, one slot, where a node-based
/// hash map walks a bucket list through scattered allocations. An entry is a
/// key (a set) or a key and its value (a map); two tables are equal when they
/// hold the same entries, in whatever order. A map's key may be a
/// std::string_view when the caller keeps the texts alive.
/// The value type of a table's entries (void for a set's bare keys).
template <typename Entry>
struct MappedOf {
  using type = void;
};
template <typename K, typename V>
struct MappedOf<std::pair<K, V>> {
  using type = V;
};

template <typename Entry>
class GrowingTextTable {
 public:
  static constexpr bool is_set = std::is_same_v<Entry, std::string>;
  using value_type = Entry;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  GrowingTextTable() = default;
  /// The table of `entries`; a repeated key keeps its first entry.
  GrowingTextTable(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) add(key_of(e), [&] { return e; });
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// The entry of `key`, or end().
  iterator find(std::string_view key) {
    if (slots_.empty()) return end();
    const std::size_t at = slot_of(key, TextHash{}(key));
    return slots_[at].entry == 0 ? end() : begin() + (slots_[at].entry - 1);
  }
  const_iterator find(std::string_view key) const {
    return const_cast<GrowingTextTable*>(this)->find(key);
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  /// Adds `key` to a set: its entry, and whether it was not there.
  std::pair<iterator, bool> insert(std::string_view key)
    requires is_set
  {
    return add(key, [&] { return std::string(key); });
  }
  /// The entry of `key` in a map, added with `value` when there is none;
  /// whether it was added.
  template <typename V = typename MappedOf<Entry>::type>
  std::pair<iterator, bool> try_emplace(std::string_view key, V value = V{})
    requires(!is_set)
  {
    return add(key, [&] { return Entry(typename Entry::first_type(key), std::move(value)); });
  }
  /// The value of `key` in a map, added with its default when there is none.
  auto& operator[](std::string_view key)
    requires(!is_set)
  {
    return try_emplace(key).first->second;
  }

  bool operator==(const GrowingTextTable& other) const {
    if (size() != other.size()) return false;
    for (const Entry& e : entries_) {
      auto it = other.find(key_of(e));
      if (it == other.end() || *it != e) return false;
    }
    return true;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t entry = 0;  // position in entries_ plus one; 0: the slot is free
  };

  static std::string_view key_of(const Entry& e) {
    if constexpr (is_set)
      return e;
    else
      return e.first;
  }

  /// The entry of `key`, made by `make` when there is none; whether it was.
  template <typename Make>
  std::pair<iterator, bool> add(std::string_view key, Make&& make) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = TextHash{}(key);
    const std::size_t at = slot_of(key, hash);
    if (slots_[at].entry != 0) return {begin() + (slots_[at].entry - 1), false};
    entries_.push_back(make());
    slots_[at] = Slot{hash, entries_.size()};
    return {end() - 1, true};
  }

  /// The slot of `key` (with hash `hash`), or the free slot where it would go.
  std::size_t slot_of(std::string_view key, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash >> shift_;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == 0 || (s.hash == hash && key_of(entries_[s.entry - 1]) == key)) return i;
    }
  }

  // The table doubles while at most half full. A slot's place is the top bits
  // of its hash, which the hash's last multiplication mixes from every byte;
  // its low bits miss the last bytes, where ids of one session differ.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t size = std::max<std::size_t>(16, 2 * old.size());
    slots_.assign(size, Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    for (const Slot& s : old) {
      if (s.entry == 0) continue;
      std::size_t i = s.hash >> shift_;
      while (slots_[i].entry != 0) i = (i + 1) & (size - 1);
      slots_[i] = s;
    }
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  unsigned shift_ = 0;
};
/// A growing map from text to `V`, and a growing set of texts.
template <typename V, typename Key = std::string>
using GrowingTextMap = GrowingTextTable<std::pair<Key, V>>;
using GrowingTextSet = GrowingTextTable<std::string>;

/// A spawn request as the index files it: (requested_at, requesting node id,
/// call_id); sets of them are ordered oldest request text first.
using Triple = std::tuple<std::string, std::string, std::string>;
/// A set of filed requests, searchable by a tuple of three string_views.
using Requests = std::set<Triple, std::less<>>;

/// A filed request's fields as views, to search Requests with.
using RequestKey = std::tuple<std::string_view, std::string_view, std::string_view>;

/// Hash and equality of (root session id, request class) slots, searchable
/// by a pair of a string_view and a class.
struct SlotHash {
  using is_transparent = void;
  template <typename Slot>
  std::size_t operator()(const Slot& slot) const {
    return TextHash{}(slot.first) ^ slot.second;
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
  /// node they start; class 0 agent, 1 foreground session, 2 background
  /// session.
  std::unordered_map<std::pair<std::string, unsigned>, Requests, SlotHash, SlotEqual> pending;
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

class Graph;

/// A hashed index of a node map's entries by id, kept beside the map for the
/// fold's per-event lookups. A copy starts empty (its pointers would name the
/// original's nodes); a move keeps it, as moving a map keeps its entries.
class NodeLookup {
 public:
  NodeLookup() = default;
  NodeLookup(const NodeLookup&) {}
  NodeLookup& operator=(const NodeLookup&) {
    table_ = {};
    return *this;
  }
  NodeLookup(NodeLookup&& other) noexcept : table_(std::exchange(other.table_, {})) {}
  NodeLookup& operator=(NodeLookup&& other) noexcept {
    table_ = std::exchange(other.table_, {});
    return *this;
  }

  /// The node `id` of `nodes`, or nullptr.
  Node* find(const NodeMap& nodes, std::string_view id);
  /// Notes a node just put into the map under `id` (the map's own key).
  void added(const std::string& id, Node* node);

 private:
  // Keyed by views of the map's own keys, which stay put as long as their
  // nodes do.
  GrowingTextMap<Node*, std::string_view> table_;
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

/// The fold state: events are applied to it one at a time.
class Reducer {
 public:
  /// Every node by id. Nodes are only ever added, never removed.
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

  /// The node `id`, or nullptr (a hashed lookup).
  Node* find(std::string_view id) { return lookup_.find(nodes, id); }
  const Node* find(std::string_view id) const { return lookup_.find(nodes, id); }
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

  /// Rebuilds `index` from the nodes' spawns, waits and messages and empties
  /// `late`, as after reading a packed state.
  void reindex();

  /// Finishes the graph at `now` with the stale threshold `stale`: asking
  /// ages, task counts, headlines, stale flags, blocked records, children and
  /// root order. Consumes the state.
  Graph finish(clock::Time now, std::chrono::nanoseconds stale) &&;

 private:
  mutable NodeLookup lookup_;
  mutable Ancestry ancestry_;
};

/// The folded graph.
class Graph {
 public:
  /// Top-level node ids, most recently active first.
  std::vector<std::string> roots;
  /// The earliest moment a working node becomes input_required by age alone.
  std::optional<clock::Time> recheck;
  /// Every node by id, finished.
  NodeMap nodes;
  /// Ids of the status events that were treated as late.
  std::set<std::string> late;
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
/// number of lines that aren't envelopes to `unreadable`.
Reducer fold_lines(std::span<const std::string_view> lines, std::size_t& unreadable);

/// The id and time texts of a line written in the canonical form
/// `{"v":N,"id":"...","ts":"...",...` with no escapes in either; none for any
/// other line, which must then be read whole to learn them.
std::optional<std::pair<std::string_view, std::string_view>> canonical_key(std::string_view line);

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

/// One line on what `node` is doing: its summary, else its tasks; or none.
Text headline(const Node& node);

// ---- Operations shared by the event handlers -----------------------------
// `ts` is always the time text of the event being applied; `hint` the
// provider of its source, for node ids without ":".

/// Makes sure the node `id` and every missing ancestor (prefix before a "/")
/// exist; an existing node is left untouched. The node `id`.
Node& ensure_node(Reducer& r, std::string_view id, std::optional<std::string_view> hint,
                  std::string_view ts);

/// Moves `child` (which must exist) under `parent`, creating the parent; a
/// move onto itself, onto its current parent or into its own subtree does
/// nothing.
void set_parent(Reducer& r, std::string_view child, std::string_view parent,
                std::optional<std::string_view> hint, std::string_view ts);
void set_parent(Reducer& r, Node& child, std::string_view parent,
                std::optional<std::string_view> hint, std::string_view ts);

/// Whether `target` is `start` or is reached walking up parent links from it.
bool is_ancestor(const Reducer& r, std::string_view start, std::string_view target);

/// Whether `node` could be a run of the agent program `name`.
bool provider_matches(const Node& node, std::string_view name);

/// The envelope's time; the epoch when its ts is not a time.
clock::Time event_time(const event::Envelope& envelope);

/// The root session id of a node id (text before the first "/").
std::string_view root_of(std::string_view id);

// ---- Spawn requests and waits --------------------------------------------

/// Files spawn `position` of `node` into `open`, `pending` and `titled` as
/// its current fields say (and out of them otherwise).
void file_spawn(Reducer& r, std::string_view node, std::size_t position);
void file_spawn(Reducer& r, const Node& node, std::size_t position);
/// Appends the wait of a foreground spawn request to `node`; its position.
std::size_t open_spawn_wait(Node& node, std::string_view call_id, const Text& purpose,
                            std::string_view ts);
/// Files the open wait at `position` of `node` in `waits` and `targets`.
void register_wait(Reducer& r, const Node& node, std::size_t position);
/// Adds (`add`) or removes the wait (node, position) in `target`'s set.
void file_target(Reducer& r, std::string_view target, std::string_view node,
                 std::size_t position, bool add);
/// Ends the open waits on `target`; with `all` false spawn waits stay open.
void end_waits_on(Reducer& r, std::string_view target, std::string_view ts, bool all);
/// The requesting node (a view into `request`) and spawn that a filed request
/// names.
std::pair<std::string_view, const Spawn*> indexed_spawn(const Reducer& r, const Triple& request);
/// Whether both texts are times at most 2 s apart, either way.
bool near(std::string_view a, std::string_view b);
/// Closes `node`'s open spawns: marks them returned, ends their live agents
/// (canceled when the node was stopped, else completed) and their waits.
void close_spawns(Reducer& r, Node& node, std::string_view ts);
/// Cancels the live agents under an ending session and closes every spawn
/// under it; sessions linked below keep their own life.
void close_subtree(Reducer& r, std::string_view session, std::string_view ts);
/// Ends the wait at `position` of `node` when it is open.
void end_wait(Reducer& r, Node& node, std::size_t position, std::string_view ts);
/// Points the wait at `position` of `node` at `target` (or at nothing).
void retarget_wait(Reducer& r, Node& node, std::size_t position,
                   std::optional<std::string_view> target);
/// Ends every open wait of `node` named `wait_id`.
void end_waits_by_id(Reducer& r, Node& node, std::string_view wait_id, std::string_view ts);
/// The pending requests of class `cls` under `root`, in order (empty if none).
std::vector<Triple> pending_for(const Reducer& r, std::string_view root, unsigned cls);

// ---- Linking nodes to what started them ----------------------------------

/// Makes `child` the node started by `requester`'s request `call_id`,
/// releasing earlier claims; nothing when the request is unknown or the link
/// would make a cycle.
void attach_child(Reducer& r, std::string_view requester, std::string_view call_id,
                  std::string_view child);
/// Attaches an agent to a pending agent request of its session, when one fits.
void pair_agent(Reducer& r, std::string_view agent);
/// Attaches a session to a pending session request of its parent's session.
void pair_session(Reducer& r, std::string_view session, std::string_view start);
/// Whether `spawn` could have started `session`, which started at `start`.
bool request_fits(std::string_view start, const Node& session, const Spawn& spawn);
/// Retries the unpaired sessions that started at the time of a session
/// request just made by `requester`.
void expect_session(Reducer& r, std::string_view requester, clock::Time request_time);
/// Pairs a top-level session with a request that named its title.
void title_pairing(Reducer& r, std::string_view session);
/// The first titled request, made no later than `started_at` and not by the
/// session itself, or none.
std::optional<Triple> titled_request(const Requests& requests,
                                     std::string_view started_at, std::string_view session);
/// Moves a session under the session whose process is its first known
/// ancestor process; whether it did.
bool link_by_process(Reducer& r, std::string_view session,
                     const std::vector<std::string>& ancestors, std::string_view ts);

// ---- Blocked nodes -------------------------------------------------------

/// The blocked record of every live node held up by open waits, in id order.
/// `finished` holds the ids of the finished nodes.
std::vector<std::pair<std::string, Blocked>> blocked_nodes(
    const NodeMap& nodes, const std::unordered_set<std::string_view>& finished);

}  // namespace reducer
