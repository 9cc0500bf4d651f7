// The members of the graph's records, described once for their JSON writers
// and readers (graph.cpp, and the fold state's in reducer*.cpp): in the order
// written, with the always-written ones required on reading. Private to the
// graph and the reducer.
#pragma once

#include <string_view>
#include <tuple>

#include "core/json_layout.hpp"
#include "core/json_tape.hpp"
#include "graph/graph.hpp"

namespace reducer {

/// The members of each record, in the order the writer puts them. `name`
/// names the record in errors; `prefix` goes before a member's key there.
/// An enumeration's layout gives the reader of its names, `from`.
template <typename R>
struct Layout;

template <>
struct Layout<NodeKind> {
  static constexpr auto from = &node_kind_from;
};
template <>
struct Layout<Direction> {
  static constexpr auto from = &direction_from;
};
template <>
struct Layout<event::State> {
  static constexpr auto from = &event::state_from;
};
template <>
struct Layout<event::TaskStatus> {
  static constexpr auto from = &event::task_status_from;
};
template <>
struct Layout<event::SpawnKind> {
  static constexpr auto from = &event::spawn_kind_from;
};

template <>
struct Layout<Task> {
  static constexpr std::string_view name = "task", prefix = "task ";
  static constexpr std::tuple members{json::required("id", &Task::id), json::required("text", &Task::text),
                                      json::member("active_text", &Task::active_text),
                                      json::required("status", &Task::status)};
};

template <>
struct Layout<Spawn> {
  using R = Spawn;
  static constexpr std::string_view name = "spawn", prefix = "spawn ";
  static constexpr std::tuple members{
      json::required("call_id", &R::call_id),       json::required("kind", &R::kind),
      json::member("agent_type", &R::agent_type), json::member("purpose", &R::purpose),
      json::required("background", &R::background), json::member("run", &R::run),
      json::member("title", &R::title),       json::member("child", &R::child),
      json::required("returned", &R::returned),     json::required("requested_at", &R::requested_at)};
};

template <>
struct Layout<Wait> {
  using R = Wait;
  static constexpr std::string_view name = "wait", prefix = "wait ";
  static constexpr std::tuple members{
      json::required("wait_id", &R::wait_id),   json::member("on", &R::on),
      json::member("reason", &R::reason), json::required("open", &R::open),
      json::required("spawn", &R::spawn),       json::required("started_at", &R::started_at),
      json::member("ended_at", &R::ended_at)};
};

template <>
struct Layout<Message> {
  using R = Message;
  static constexpr std::string_view name = "message", prefix = "message ";
  static constexpr std::tuple members{
      json::required("message_id", &R::message_id), json::required("direction", &R::direction),
      json::required("peer", &R::peer),             json::member("reply_to", &R::reply_to),
      json::member("summary", &R::summary),   json::member("body", &R::body),
      json::required("ts", &R::ts)};
};

template <>
struct Layout<Blocked> {
  using R = Blocked;
  static constexpr std::string_view name = "blocked", prefix = "blocked ";
  static constexpr std::tuple members{json::required("on", &R::on), json::required("starting", &R::starting),
                                      json::required("nodes", &R::nodes),
                                      json::required("open_tasks", &R::open_tasks),
                                      json::required("cycle", &R::cycle)};
};

template <>
struct Layout<Node> {
  using R = Node;
  static constexpr std::string_view name = "node", prefix = "";
  static constexpr std::tuple members{
      json::required("id", &R::id),
      json::required("kind", &R::kind),
      json::required("provider", &R::provider),
      json::member("parent", &R::parent),
      json::required("children", &R::children),
      json::required("state", &R::state),
      json::member("summary", &R::summary),
      json::member("attention", &R::attention),
      json::member("title", &R::title),
      json::member("cwd", &R::cwd),
      json::member("agent_type", &R::agent_type),
      json::member("purpose", &R::purpose),
      json::member("background", &R::background),
      json::member("spawned_by", &R::spawned_by),
      json::member("requested_by", &R::requested_by),
      json::member("link", &R::link),
      json::member("process", &R::process),
      json::required("tasks", &R::tasks),
      json::required("spawns", &R::spawns),
      json::required("waits", &R::waits),
      json::required("messages", &R::messages),
      json::member("started_at", &R::started_at),
      json::member("ended_at", &R::ended_at),
      json::required("last_event_at", &R::last_event_at),
      json::unless_empty("asking", &R::asking),
      json::unless_empty("planning", &R::planning),
      json::unless_empty("stopped", &R::stopped),
      json::member("asked_at", &R::asked_at),
      json::unless_empty("background_agents", &R::background_agents),
      json::member("headline", &R::headline),
      json::required("open_tasks", &R::open_tasks),
      json::member("blocked", &R::blocked),
      json::required("stale", &R::stale)};
};

/// Reads an object from node id to node off `in`; a repeated id keeps the
/// later node. False on the first error, which `in` keeps.
bool read_nodes(json::TapeReader& in, NodeMap& nodes);

}  // namespace reducer
