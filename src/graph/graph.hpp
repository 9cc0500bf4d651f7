// The session graph: the records of its nodes (sessions, subagents and
// recorded commands, with their tasks, spawn requests, waits and messages),
// their JSON names and form, and the finished graph that a fold makes.
//
// The records keep the reducer namespace, where every view knows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/event.hpp"

namespace reducer {

/// A text that may be absent (an optional JSON string).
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

/// Appends the pretty JSON object (two-space indent, ": ") of `nodes` to
/// `out`, each value a node in the same layout, indented for nesting `level`.
void nodes_to_json_pretty(const NodeMap& nodes, std::string& out, int level);

/// Appends `values` as a pretty JSON array of strings indented for `level`.
void strings_to_json_pretty(const std::vector<std::string>& values, std::string& out, int level);

/// One line on what `node` is doing: its summary, else its tasks; or none.
Text headline(const Node& node);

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

}  // namespace reducer
