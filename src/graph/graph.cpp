// The graph's records: their JSON names, their JSON writers and readers (both
// made from their layouts in graph_layout.hpp), and a node's headline.
#include "graph/graph.hpp"
#include "graph/graph_internal.hpp"

#include <fmt/format.h>

#include "core/json_layout.hpp"
#include "core/json_tape.hpp"
#include "core/json_writer.hpp"
#include "graph/graph_layout.hpp"

namespace reducer {

// ---- JSON names ----------------------------------------------------------

std::string_view name(NodeKind k) { return k == NodeKind::Agent ? "agent" : "session"; }
// Any direction other than Received is named "sent".
std::string_view name(Direction d) { return d == Direction::Received ? "received" : "sent"; }

// The inverse of name(NodeKind); any other string gives nullopt.
std::optional<NodeKind> node_kind_from(std::string_view name) {
  if (name == "session") return NodeKind::Session;
  if (name == "agent") return NodeKind::Agent;
  return std::nullopt;
}

std::optional<Direction> direction_from(std::string_view name) {
  if (name == "sent") return Direction::Sent;
  if (name == "received") return Direction::Received;
  return std::nullopt;
}

// ---- JSON writing --------------------------------------------------------

void Node::to_json(std::string& out) const {
  json::Writer w(out);
  json::write_record<Layout>(w, *this);
}

void nodes_to_json_pretty(const NodeMap& nodes, std::string& out, int level) {
  // Pretty output indented from `level`, with one key per node id in the map's order.
  json::Writer w(out, json::Writer::Style::Pretty, level);
  w.open_object();
  for (const auto& [id, node] : nodes) {
    w.key(id);
    json::write_record<Layout>(w, node);
  }
  w.close_object();
}

void strings_to_json_pretty(const std::vector<std::string>& values, std::string& out,
                            int level) {
  json::Writer w(out, json::Writer::Style::Pretty, level);
  w.texts(values);
}

// ---- Reading JSON ----------------------------------------------------------

namespace {

/// Reads a node, or any record it holds, per its layout.
template <typename R>
bool read(json::TapeReader& in, R& r) {
  return json::read_record<Layout>(in, r);
}

}  // namespace

bool read_nodes(json::TapeReader& in, NodeMap& nodes) {
  return in.object("nodes", [&](std::string_view id) {
    Node node;
    if (!read(in, node)) return false;
    // Writers give the ids in order; a repeated id keeps the later node.
    if (nodes.empty() || nodes.rbegin()->first < id)
      nodes.emplace_hint(nodes.end(), id, std::move(node));
    else
      nodes.insert_or_assign(std::string(id), std::move(node));
    return true;
  });
}

std::expected<Node, std::string> Node::from_json(std::string_view text) {
  // The text is parsed into a tape first, so both syntax errors and record errors come back as the
  // error string.
  auto tape = json::tape_of(text);
  if (!tape) return std::unexpected(std::move(tape.error()));
  json::TapeReader in(*tape);
  Node n;
  if (!read(in, n)) return std::unexpected(std::move(in.error));
  return n;
}

std::expected<NodeMap, std::string> nodes_from_json(std::string_view text) {
  auto tape = json::tape_of(text);
  if (!tape) return std::unexpected(std::move(tape.error()));
  json::TapeReader in(*tape);
  NodeMap nodes;
  if (!read_nodes(in, nodes)) return std::unexpected(std::move(in.error));
  return nodes;
}

Text headline(const Node& node) {
  // A summary wins. Otherwise the first in-progress task names the headline, using its active_text
  // when set and adding a count of pending tasks: one active task "Build" with two pending gives
  // "Build (+2 pending)". With no active task the result is nothing, "1 task pending" or "3 tasks
  // pending". Completed tasks never count.
  if (node.summary) return node.summary;
  std::size_t pending = 0;
  const Task* active = nullptr;
  for (const Task& t : node.tasks) {
    if (t.status == event::TaskStatus::Pending) ++pending;
    if (t.status == event::TaskStatus::InProgress && active == nullptr) active = &t;
  }
  if (active) {
    const std::string& text = active->active_text ? *active->active_text : active->text;
    if (pending == 0) return text;
    return fmt::format("{} (+{} pending)", text, pending);
  }
  if (pending == 0) return std::nullopt;
  if (pending == 1) return std::string("1 task pending");
  return fmt::format("{} tasks pending", pending);
}

}  // namespace reducer
