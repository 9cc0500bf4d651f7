// What the web viewer and the sharing heartbeat make of a list of events:
// folded graphs, session summaries, one-line event descriptions, the
// overlays of the agents' own stores, and the viewer's graph document. The
// events with their times and their one order are in timed.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "core/timed.hpp"    // IWYU pragma: export
#include "graph/graph.hpp"

namespace timeline {

// ---- Folding and summaries -------------------------------------------------

/// Folds `events` at `now`: a leading "keyframe" event is the start state,
/// the rest are applied to it.
reducer::Graph graph_of(std::span<const Timed> events, clock::Time now,
                        std::chrono::nanoseconds stale);

/// The nodes of the tree under `id`, breadth first through the children
/// lists, `id`'s node first, each node once; empty when `id` is not a node.
std::vector<const reducer::Node*> subtree(const reducer::NodeMap& nodes, std::string_view id);

/// One node in brief; its texts are borrowed from the node.
struct NodeSummary {
  const reducer::Node* node = nullptr;

  /// Appends the compact JSON object (id, kind, provider, parent, title, cwd,
  /// agent_type, attention, state, stale; absent texts left out).
  void to_json(std::string& out) const;
};

/// A root session and its whole tree in brief; borrows from the graph.
struct SessionSummary {
  NodeSummary root;
  std::uint64_t agents = 0;             // nodes of the tree besides the root
  std::uint64_t background_agents = 0;  // summed over the tree
  std::optional<NodeSummary> needs_you;  // first input_required node, walk order
  bool deadlocked = false;               // some node is blocked in a cycle
  std::optional<NodeSummary> stuck;      // first stale node, walk order
  bool busy = false;                     // some node is working

  /// Appends the compact JSON object: the root's summary keys, then
  /// last_event_at, started_at, headline, tasks, open_tasks, agents,
  /// background_agents (when not 0), needs_you, deadlocked, stuck, busy.
  void to_json(std::string& out) const;
};

/// The summary of `root` and its tree within `nodes`.
SessionSummary session_summary(const reducer::NodeMap& nodes, const reducer::Node& root);

/// Appends `summaries` as one compact JSON object keyed by root id, in the
/// map's order.
void summaries_to_json(const std::map<std::string_view, SessionSummary>& summaries,
                       std::string& out);

/// The compact JSON map of the summaries of at most `limit` roots of the
/// folded `events`, those with the latest last_event_at texts.
std::string summaries(std::span<const Timed> events, clock::Time now,
                      std::chrono::nanoseconds stale, std::size_t limit);

// ---- Event descriptions ----------------------------------------------------

/// A timeline step's colour class and its one-line text.
struct Description {
  /// "lifecycle", "status", "attention", "task", "agent", "wait", "message"
  /// or "other".
  std::string_view category;
  std::string label;

  bool operator==(const Description&) const = default;
};

/// The category and label of one event, with names as `graph` knows them.
Description describe(const event::Envelope& envelope, const reducer::Graph& graph);

/// describe() with the event's payload already parsed.
Description describe(const event::Envelope& envelope, const event::Payload& payload,
                     const reducer::Graph& graph);

/// A node's name in labels: an agent's name, "Session", or the short id of
/// an id that is not a node.
std::string name(const reducer::Graph& graph, std::string_view id);

/// The name of a node that is likely a session: its title, else "session"
/// and its folder, else name().
std::string session_name(const reducer::Graph& graph, std::string_view id);

// ---- Overlays of the agents' own stores ------------------------------------

/// What a Cursor chat waits for from the user.
enum class Ask { None, Approval, Question };

/// What Cursor's stores hold for one chat (the viewer makes it from what
/// the Cursor adapter's store readers give).
struct CursorChat {
  std::vector<event::TaskItem> tasks;  // its to-do list; may be empty
  bool plan = false;                   // a plan waits for the user's review
  bool from_app = false;  // read from the app's store, whose asks are complete
  Ask asks = Ask::None;

  bool operator==(const CursorChat&) const = default;
};

/// What the viewer knows beside the events, keyed by node id.
struct Overlays {
  std::map<std::string, std::string> titles;        // from the agents' stores
  std::map<std::string, std::string> app_links;     // desktop-app links
  std::map<std::string, CursorChat> cursor_chats;   // Cursor's own chat states
  std::set<std::string> cursor_cli_chats;           // chats of Cursor's CLI agent

  bool operator==(const Overlays&) const = default;
};

/// Replaces the titles of the nodes named in `titles`.
void retitle(reducer::Graph& graph, const std::map<std::string, std::string>& titles);

/// Lays Cursor's chat states over their nodes: to-do lists, the approvals
/// and questions it waits for, plans waiting for review; then task counts
/// and headlines again.
void with_cursor(reducer::Graph& graph, const std::map<std::string, CursorChat>& chats);

// ---- The viewer's graph document ---------------------------------------------

/// An error that the viewer answers as "not found".
struct NotFound {
  std::string message;
};

/// The graph as of the event `until` (the first with that id; its time is
/// used as now) or, without one, of the whole list at `now`; with the count
/// of events folded and the time used as now. Fails with "no event {id}".
std::expected<std::tuple<reducer::Graph, std::size_t, clock::Time>, NotFound> graph_at(
    std::span<const Timed> events, const std::optional<std::string>& until, clock::Time now,
    std::chrono::nanoseconds stale);

/// One step of the timeline.
struct Stop {
  std::string_view id, ts, node, type;  // borrowed from the event
  std::string_view category;
  std::string label;
};

/// Where each node's events are in a list: node id -> their places, rising.
/// The ids are borrowed from the list's events.
using NodeEvents = std::unordered_map<std::string_view, std::vector<std::size_t>>;

/// The steps of the events of the nodes `tree` in list order, described
/// with `graph`; a leading keyframe is the first step, and titles given
/// later are marked as names and renames. With `index` (of `events`), the
/// tree's events are looked up there rather than found in the whole list.
std::vector<Stop> stops(std::span<const Timed> events,
                        const std::vector<const reducer::Node*>& tree, const reducer::Graph& graph,
                        clock::Time now, std::chrono::nanoseconds stale,
                        const NodeEvents* index = nullptr);

/// The viewer's compact JSON document of `graph`, the fold of the first
/// `count` of `events` finished at `as_of`: live (all of them, at now) or as
/// of the event `until`, showing the tree of `root` (else the most recently
/// active root). The live graph takes the overlays' titles and chat states;
/// `index` as for stops().
std::string document(reducer::Graph& graph, std::span<const Timed> events, std::size_t count,
                     clock::Time as_of, const std::optional<std::string>& until,
                     const std::optional<std::string>& root, std::chrono::nanoseconds stale,
                     const Overlays& overlays, const NodeEvents* index = nullptr);

/// Lays over the live `graph` what the overlays add: their titles and
/// Cursor's chat states.
void lay_overlays(reducer::Graph& graph, const Overlays& overlays);

/// The compact JSON map of the summaries of every root of `graph`: the
/// "sessions" of each of its documents.
std::string sessions_json(const reducer::Graph& graph);

/// document() of a graph over which, when live, the overlays are laid
/// already, with `sessions` its sessions_json(): the parts that every root's
/// document of one graph shares, made once.
std::string tree_document(const reducer::Graph& graph, std::span<const Timed> events,
                          std::size_t count, clock::Time as_of,
                          const std::optional<std::string>& until,
                          const std::optional<std::string>& root, std::chrono::nanoseconds stale,
                          const Overlays& overlays, std::string_view sessions,
                          const NodeEvents* index = nullptr);

/// The first moment after `as_of` at which `graph`, finished at `as_of`,
/// would finish otherwise by the passing of time alone (a request that waits
/// long enough, a working node turning stale); none when no such moment comes.
std::optional<clock::Time> changes_at(const reducer::Graph& graph, clock::Time as_of,
                                      std::chrono::nanoseconds stale);

/// The viewer's compact JSON document of the graph live or as of `until`,
/// showing the tree of `root` (else the most recently active root).
std::expected<std::string, NotFound> graph_with(std::span<const Timed> events,
                                                const std::optional<std::string>& until,
                                                const std::optional<std::string>& root,
                                                clock::Time now, std::chrono::nanoseconds stale,
                                                const Overlays& overlays);

}  // namespace timeline

