// One-line descriptions of events for the viewer's timeline, the names of
// nodes that they use, and the timeline's steps.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "graph/render.hpp"
#include "graph/timeline.hpp"

namespace timeline {

using event::State;
using reducer::Graph;
using reducer::Node;
using reducer::NodeKind;

namespace {

const Node* node_of(const Graph& graph, std::string_view id) {
  auto it = graph.nodes.find(id);
  return it == graph.nodes.end() ? nullptr : &it->second;
}

/// The tasks and spawns of nodes by id, made the first time a node is asked
/// about, so that describing every event of a long session doesn't scan its
/// lists once per event. Without one, the lists are scanned.
class Lookups {
 public:
  /// The node's first task with id `id`, or nullptr.
  const reducer::Task* task(const Node& node, std::string_view id) {
    auto& map = of(node).tasks;
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  }
  /// The node's first spawn with call_id `call_id`, or nullptr.
  const reducer::Spawn* spawn(const Node& node, std::string_view call_id) {
    auto& map = of(node).spawns;
    auto it = map.find(call_id);
    return it == map.end() ? nullptr : it->second;
  }

 private:
  struct Lists {
    std::unordered_map<std::string_view, const reducer::Task*> tasks;
    std::unordered_map<std::string_view, const reducer::Spawn*> spawns;
  };
  // Only the first call for a node fills its maps, so the node's task and spawn lists must not
  // change while this Lookups is in use. Because emplace keeps the earlier entry on a repeated id,
  // the maps hold each id's first element, matching the linear scans below. The keys view strings
  // inside the node, so the graph must outlive the Lookups.
  Lists& of(const Node& node) {
    auto [it, added] = nodes_.try_emplace(&node);
    if (added) {
      for (const reducer::Task& t : node.tasks) it->second.tasks.emplace(t.id, &t);
      for (const reducer::Spawn& s : node.spawns) it->second.spawns.emplace(s.call_id, &s);
    }
    return it->second;
  }
  // Keyed by the node's address, so two Node objects with the same id get separate entries.
  std::unordered_map<const Node*, Lists> nodes_;
};

// With a Lookups the cached map answers; without one, the task list is scanned. Both give the
// first task with the id, so results agree.
const reducer::Task* find_task(const Node& node, std::string_view id, Lookups* lookups) {
  if (lookups) return lookups->task(node, id);
  auto it = std::ranges::find(node.tasks, id, &reducer::Task::id);
  return it == node.tasks.end() ? nullptr : &*it;
}

const reducer::Spawn* find_spawn(const Node& node, std::string_view call_id, Lookups* lookups) {
  if (lookups) return lookups->spawn(node, call_id);
  auto it = std::ranges::find(node.spawns, call_id, &reducer::Spawn::call_id);
  return it == node.spawns.end() ? nullptr : &*it;
}

/// `label` followed by ": " and `detail` when the detail is there and not
/// empty.
std::string with_detail(std::string label, const std::optional<std::string>& detail) {
  if (detail && !detail->empty()) {
    label += ": ";
    label += *detail;
  }
  return label;
}

/// The last piece of a folder path that isn't empty, cut at "/" and "\".
std::string_view last_piece(std::string_view path) {
  // Trailing separators are dropped piece by piece. For "/work/proj/", the last cut gives an empty
  // piece, the path becomes "/work/proj", and the next cut gives "proj". A path with no separator
  // is returned whole; "/" or "" gives an empty view.
  while (!path.empty()) {
    std::size_t cut = path.find_last_of("/\\");
    std::string_view piece = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (!piece.empty()) return piece;
    path = path.substr(0, cut);
  }
  return {};
}

/// The text of the node's task `id`, or "task {id}".
std::string task_text(const Node* node, std::string_view id, Lookups* lookups) {
  if (node) {
    // Falls back to "task {id}" both when there is no node and when the node has no such task.
    if (const reducer::Task* t = find_task(*node, id, lookups)) return t->text;
  }
  return fmt::format("task {}", id);
}

std::string session_start(const event::Envelope& e, const event::SessionStarted& s,
                          const Graph& graph) {
  const std::optional<std::string>& source = s.source;
  // An absent source compares unequal to every string here, so it reaches the startup branch
  // below. Any other source is shown as it is, e.g. "Session started (foo)".
  if (source == "resume") return "Session resumed";
  if (source == "clear") return "Conversation cleared";
  if (source == "compact") return "Context compacted";
  if (!source || source == "startup" || source == "run") {
    // A parented start names the parent through session_name, so a titled parent shows its title.
    if (e.parent) return fmt::format("Session started by {}", session_name(graph, *e.parent));
    return "Session started";
  }
  return fmt::format("Session started ({})", *source);
}

Description status(const event::Envelope& e, const event::Status& s, const std::string& name,
                   const Graph& graph) {
  // A late status is reported as late whatever its state, and never as "attention".
  if (graph.late.contains(e.id))
    return {"status", fmt::format("{}: a late status, after the session ended", name)};
  switch (s.state) {
    case State::Working: return {"status", fmt::format("{} is working", name)};
    case State::InputRequired:
      // Only this state gets the "attention" category and the event's summary, e.g. "Agent needs
      // you: Plan ready for your review".
      return {"attention", with_detail(fmt::format("{} needs you", name), s.summary)};
    case State::Idle: return {"status", fmt::format("{} finished its turn", name)};
    case State::Completed: return {"status", fmt::format("{} completed", name)};
    case State::Failed: return {"status", fmt::format("{} failed", name)};
    case State::Canceled: return {"status", fmt::format("{} was canceled", name)};
  }
  // Reached only for a state value outside the listed enumerators.
  return {"status", name};
}

std::string task_upserted(const event::TaskUpserted& t, const Node* node, Lookups* lookups) {
  // The event's own text wins; otherwise the node's recorded task text, then "task {id}".
  std::string text = t.text ? *t.text : task_text(node, t.id, lookups);
  using event::TaskStatus;
  // "Task added" needs both Pending and text in the event; a pending update without text, or any
  // other status, reads "Task updated".
  if (t.status == TaskStatus::Pending && t.text) return fmt::format("Task added: {}", text);
  if (t.status == TaskStatus::InProgress) return fmt::format("Started: {}", text);
  if (t.status == TaskStatus::Completed) return fmt::format("Done: {}", text);
  return fmt::format("Task updated: {}", text);
}

std::string spawn_requested(const event::SpawnRequested& s) {
  // A titled request ignores kind, type, purpose and background; an empty title gives plain
  // "Suggested a session".
  if (s.title) return with_detail("Suggested a session", s.title);
  std::string what;
  // Agents get no article: a Session kind with type "codex" gives "a codex session", an Agent kind
  // with type "Explore" gives "Explore agent", so the label may read "Asked for Explore agent:
  // find callers (background)".
  if (s.kind == event::SpawnKind::Session)
    what = s.agent_type ? fmt::format("a {} session", *s.agent_type) : "a session";
  else
    what = s.agent_type ? fmt::format("{} agent", *s.agent_type) : "an agent";
  std::string label = with_detail(fmt::format("Asked for {}", what), s.purpose);
  if (s.background) label += " (background)";
  return label;
}

std::string spawn_returned(const event::SpawnReturned& r, const Node* node, const Graph& graph,
                           Lookups* lookups) {
  // A return whose call id matches no recorded spawn counts as an agent call, since `session`
  // needs a spawn of Session kind.
  const reducer::Spawn* spawn = node ? find_spawn(*node, r.call_id, lookups) : nullptr;
  bool session = spawn && spawn->kind == event::SpawnKind::Session;
  // The child named by the return wins, then the child recorded on the matching spawn; with
  // neither, the result stays empty.
  const std::optional<std::string>& child = r.child ? r.child : spawn ? spawn->child : r.child;
  if (!child) return session ? "The command returned" : "Agent call returned";
  std::string who = session ? session_name(graph, *child) : name(graph, *child);
  // The async outcome is checked before the kind, so it applies to agents and sessions alike.
  if (r.outcome == "async_launched") return fmt::format("{} launched in the background", who);
  if (session) {
    // `spawn` is non-null here because `session` is true only when it is.
    if (spawn->background) return fmt::format("{} launched in the background", who);
    return fmt::format("{} finished, and the command returned", who);
  }
  return fmt::format("{} returned its result", who);
}

std::string message_target(const event::Envelope& e, const std::string& to, const Graph& graph) {
  // `to` is tried first as a full node id, then as an id under the root of the sender's node; if
  // neither names a node, the raw text is shown.
  if (node_of(graph, to)) return session_name(graph, to);
  std::string under = fmt::format("{}/{}", reducer::root_of(e.node), to);
  if (node_of(graph, under)) return name(graph, under);
  return to;
}

}  // namespace

std::string name(const Graph& graph, std::string_view id) {
  const Node* n = node_of(graph, id);
  // Unknown ids are shown shortened; known non-agent nodes all read "Session".
  if (!n) return render::short_id(id);
  if (n->kind == NodeKind::Agent) return render::agent_name(*n, "Agent");
  return "Session";
}

std::string session_name(const Graph& graph, std::string_view id) {
  const Node* n = node_of(graph, id);
  // Only Session nodes use a title or their folder, e.g. cwd "/work/proj/" gives "session proj";
  // everything else, and a session with neither, falls back to name().
  if (n && n->kind == NodeKind::Session) {
    if (auto title = render::session_title(*n)) return *title;
    if (n->cwd) {
      std::string_view folder = last_piece(*n->cwd);
      if (!folder.empty()) return fmt::format("session {}", folder);
    }
  }
  return name(graph, id);
}

namespace {

// `lookups` is null for single descriptions and a shared cache when stops() describes many events.
Description describe_with(const event::Envelope& e, const event::Payload& payload,
                          const Graph& graph, Lookups* lookups) {
  const Node* node = node_of(graph, e.node);
  // The name is made only for the types whose label holds it.
  auto who = [&] { return name(graph, e.node); };
  return std::visit(
      [&](const auto& p) -> Description {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, event::SessionStarted>) {
          return {"lifecycle", session_start(e, p, graph)};
        } else if constexpr (std::is_same_v<T, event::SessionEnded>) {
          return {"lifecycle", "Session ended"};
        } else if constexpr (std::is_same_v<T, event::AgentSpawned>) {
          // The purpose comes from the node in the graph, not from the event.
          return {"agent", with_detail(fmt::format("{} started", who()),
                                       node ? node->purpose : std::nullopt)};
        } else if constexpr (std::is_same_v<T, event::AgentFinished>) {
          // Any outcome other than Completed or Failed reads "was canceled".
          std::string_view word = p.status == event::Outcome::Completed ? "finished"
                                  : p.status == event::Outcome::Failed  ? "failed"
                                                                        : "was canceled";
          return {"agent", fmt::format("{} {}", who(), word)};
        } else if constexpr (std::is_same_v<T, event::Status>) {
          return status(e, p, who(), graph);
        } else if constexpr (std::is_same_v<T, event::TasksUpdated>) {
          // E.g. three items with one Completed gives "Task list updated: 1 of 3 done".
          auto done = std::ranges::count(p.items, event::TaskStatus::Completed,
                                         &event::TaskItem::status);
          return {"task",
                  fmt::format("Task list updated: {} of {} done", done, p.items.size())};
        } else if constexpr (std::is_same_v<T, event::TaskUpserted>) {
          return {"task", task_upserted(p, node, lookups)};
        } else if constexpr (std::is_same_v<T, event::TaskDeleted>) {
          return {"task", fmt::format("Task removed: {}", task_text(node, p.id, lookups))};
        } else if constexpr (std::is_same_v<T, event::SpawnRequested>) {
          return {"agent", spawn_requested(p)};
        } else if constexpr (std::is_same_v<T, event::SpawnReturned>) {
          return {"agent", spawn_returned(p, node, graph, lookups)};
        } else if constexpr (std::is_same_v<T, event::WaitStarted>) {
          return {"wait", fmt::format("Waiting on {}", session_name(graph, p.on))};
        } else if constexpr (std::is_same_v<T, event::WaitEnded>) {
          return {"wait", "Stopped waiting"};
        } else if constexpr (std::is_same_v<T, event::MessageSent>) {
          std::string to = message_target(e, p.to, graph);
          return {"message", with_detail(fmt::format("Message to {}", to), p.summary)};
        } else if constexpr (std::is_same_v<T, event::Activity>) {
          return {"other", fmt::format("Used {}", p.tool)};
        } else if constexpr (std::is_same_v<T, event::Keyframe>) {
          return {"lifecycle", "Earlier history isn't included"};
        } else {
          return {"other", "Unrecognised event"};
        }
      },
      payload.kind);
}

}  // namespace

Description describe(const event::Envelope& envelope, const Graph& graph) {
  // Parses the payload on each call and passes no Lookups, so task and spawn lookups scan the
  // node's lists.
  return describe(envelope, event::Payload::parse(envelope.type, envelope.data), graph);
}

Description describe(const event::Envelope& envelope, const event::Payload& payload,
                     const Graph& graph) {
  return describe_with(envelope, payload, graph, nullptr);
}

// Returns one Stop for each event whose node is in `tree`, in event order, plus a leading keyframe
// whatever its node; an empty tree gives no stops even when there are events.
std::vector<Stop> stops(std::span<const Timed> events, const std::vector<const Node*>& tree,
                        const Graph& graph, clock::Time now, std::chrono::nanoseconds stale,
                        const NodeEvents* index) {
  std::vector<Stop> out;
  if (tree.empty()) return out;
  // One cache shared by every event described in this call.
  Lookups lookups;
  std::unordered_set<std::string_view> ids;
  // The views point at the tree nodes' ids and are stored in `shown`, so those nodes must outlive
  // the loop below.
  for (const Node* n : tree) ids.insert(n->id);

  // Titles each node had so far: those that a leading keyframe carries, then
  // those that the events give.
  std::map<std::string, std::string, std::less<>> titles;
  std::span<const Timed> scan = events;
  // The graph of the keyframe alone seeds the titles, so a title the keyframe already carries
  // isn't announced later as "named".
  if (!events.empty() && events.front().event->type == "keyframe") {
    Graph before = graph_of(events.first(1), now, stale);
    for (const auto& [id, n] : before.nodes)
      if (n.title) titles.emplace(id, *n.title);
    const event::Envelope& k = *events.front().event;
    Description d = describe_with(k, event::Payload::parse(k.type, k.data), graph, &lookups);
    out.push_back(Stop{k.id, k.ts, k.node, k.type, d.category, std::move(d.label)});
    scan = events.subspan(1);
  }

  std::vector<std::pair<const event::Envelope*, std::string_view>> shown;
  if (index) {
    std::vector<std::pair<std::size_t, std::string_view>> places;
    for (const Node* n : tree)
      if (auto found = index->find(n->id); found != index->end())
        for (std::size_t i : found->second) places.emplace_back(i, n->id);
    // The index lists positions per node; sorting the merged list restores event order across the
    // tree's nodes.
    std::ranges::sort(places);
    // 1 when the keyframe was consumed, else 0; index positions below it or past the end are
    // dropped.
    const std::size_t first = events.size() - scan.size();
    for (const auto& [i, id] : places)
      if (i >= first && i < events.size()) shown.emplace_back(events[i].event.get(), id);
  } else {
    // Without an index, one pass over the events keeps those whose node id is in the tree.
    for (const Timed& t : scan) {
      auto id = ids.find(std::string_view(t.event->node));
      if (id != ids.end()) shown.emplace_back(t.event.get(), *id);
    }
  }
  out.reserve(out.size() + shown.size());

  for (const auto& [event, id] : shown) {
    const event::Envelope& e = *event;
    event::Payload payload = event::Payload::parse(e.type, e.data);
    Description d = describe_with(e, payload, graph, &lookups);
    Stop stop{e.id, e.ts, e.node, e.type, d.category, std::move(d.label)};

    // Only session starts and statuses carry titles.
    const std::optional<std::string>* title = nullptr;
    bool started = false;
    if (const auto* s = payload.get<event::SessionStarted>()) {
      title = &s->title;
      started = true;
    } else if (const auto* s = payload.get<event::Status>()) {
      title = &s->title;
    }
    // A node's first title is recorded, and announced as "named" only on a status; a later
    // different title reads "renamed"; a repeat adds nothing. E.g. a status titled "Fix build" on
    // a new node gives "Agent is working; named “Fix build”", and the stop's category becomes
    // "lifecycle".
    if (title && *title) {
      auto seen = titles.find(id);
      std::string_view word;
      if (seen == titles.end()) {
        titles.emplace(id, **title);
        if (!started) word = "named";
      } else if (seen->second != **title) {
        seen->second = **title;
        word = "renamed";
      }
      if (!word.empty()) {
        stop.label = fmt::format("{}; {} \u201c{}\u201d", stop.label, word, **title);
        stop.category = "lifecycle";
      }
    }
    out.push_back(std::move(stop));
  }
  return out;
}

}  // namespace timeline
