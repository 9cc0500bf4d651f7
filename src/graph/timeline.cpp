/*
 * Folds timed events into a graph with reducer::reduce_from and writes what the viewer and the
 * heartbeat read as compact JSON: per-root session summaries, and the document of one root's tree
 * with its neighbouring nodes, reopen hints and, when live, the timeline's stops. The overlays
 * from the agents' stores are laid over the live graph only, and before sessions_json runs, so the
 * summaries and nodes both show the overlaid titles and states. Summaries and document keys are
 * views into the graph's nodes, so the graph must outlive everything written from them.
 */
#include "graph/timeline.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "graph/reopen.hpp"

namespace timeline {

using event::State;
using reducer::Graph;
using reducer::Node;
using reducer::NodeMap;

// ---- Compact JSON, written straight into the document ----------------------

namespace {

// Writes the keys shared by both summary kinds, in this fixed order.
void summary_members(json::Writer& o, const Node& n) {
  o.text_at("id", n.id);
  o.text_at("kind", reducer::name(n.kind));
  o.text_at("provider", n.provider);
  o.optional_at("parent", n.parent);
  o.optional_at("title", n.title);
  o.optional_at("cwd", n.cwd);
  o.optional_at("agent_type", n.agent_type);
  o.optional_at("attention", n.attention);
  o.text_at("state", event::name(n.state));
  o.flag_at("stale", n.stale);
}

// Writes a nested summary object, or JSON null, so the key is there either way.
void summary_or_null(json::Writer& w, const std::optional<NodeSummary>& s) {
  if (s)
    s->to_json(w.out());
  else
    w.null();
}

// Returns nullptr for ids that name no node, as parents, children, waits and peers may.
const Node* find(const NodeMap& nodes, std::string_view id) {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

}  // namespace

// ---- Folding and summaries -------------------------------------------------

Graph graph_of(std::span<const Timed> events, clock::Time now, std::chrono::nanoseconds stale) {
  // Only the first event can be the start state. For [keyframe, a, b] the fold starts from the
  // keyframe and applies [a, b]; a keyframe later in the list is folded like any other event.
  const event::Envelope* start = nullptr;
  if (!events.empty() && events.front().event->type == "keyframe") {
    start = events.front().event.get();
    events = events.subspan(1);
  }
  // The fold keeps only the events' addresses and times; the list's shared
  // envelopes outlive it.
  return reducer::reduce_from(start, std::vector<Timed>(events.begin(), events.end()), now,
                              stale);
}

// The taken set keeps a node reached twice, through a repeated child id or a loop of children, to
// one entry and lets the walk end. Children whose ids are not in the map are skipped.
std::vector<const Node*> subtree(const NodeMap& nodes, std::string_view id) {
  std::vector<const Node*> tree;
  std::unordered_set<const Node*> taken;
  std::deque<std::string_view> queue{id};
  while (!queue.empty()) {
    const Node* n = find(nodes, queue.front());
    queue.pop_front();
    if (!n || !taken.insert(n).second) continue;
    tree.push_back(n);
    for (const std::string& child : n->children) queue.push_back(child);
  }
  return tree;
}

void NodeSummary::to_json(std::string& out) const {
  json::Writer o(out);
  o.open_object();
  summary_members(o, *node);
  o.close_object();
}

// background_agents is left out when 0, while needs_you and stuck are always written, as null when
// absent.
void SessionSummary::to_json(std::string& out) const {
  const Node& n = *root.node;
  json::Writer o(out);
  o.open_object();
  summary_members(o, n);
  o.text_at("last_event_at", n.last_event_at);
  o.optional_at("started_at", n.started_at);
  o.optional_at("headline", n.headline);
  o.count_at("tasks", n.tasks.size());
  o.count_at("open_tasks", n.open_tasks);
  o.count_at("agents", agents);
  if (background_agents != 0) o.count_at("background_agents", background_agents);
  // The comma writes the key and then its value.
  o.key("needs_you"), summary_or_null(o, needs_you);
  o.flag_at("deadlocked", deadlocked);
  o.key("stuck"), summary_or_null(o, stuck);
  o.flag_at("busy", busy);
  o.close_object();
}

// The tree is empty only when root is not in `nodes`, so agents is then 0. needs_you and stuck
// take the first match in breadth-first order, so the root comes before its children. Example:
// root Working with a child InputRequired gives busy true and needs_you the child.
SessionSummary session_summary(const NodeMap& nodes, const Node& root) {
  SessionSummary s;
  s.root.node = &root;
  std::vector<const Node*> tree = subtree(nodes, root.id);
  s.agents = tree.empty() ? 0 : tree.size() - 1;
  for (const Node* n : tree) {
    s.background_agents += n->background_agents;
    if (!s.needs_you && n->state == State::InputRequired) s.needs_you = NodeSummary{n};
    if (!s.stuck && n->stale) s.stuck = NodeSummary{n};
    if (n->blocked && n->blocked->cycle) s.deadlocked = true;
    if (n->state == State::Working) s.busy = true;
  }
  return s;
}

// The map's order is by id, so the object lists roots by id, not by activity.
void summaries_to_json(const std::map<std::string_view, SessionSummary>& summaries,
                       std::string& out) {
  json::Writer o(out);
  o.open_object();
  for (const auto& [id, s] : summaries) o.key(id), s.to_json(out);
  o.close_object();
}

// Sorts by the last_event_at texts, newest first; stable_sort keeps graph.roots order for equal
// texts. Example: A 10:05, B 10:07, C 10:01 with limit 2 keeps B and A, then writes them as A, B
// in id order. The JSON is written before return because the summaries borrow from the local
// graph.
std::string summaries(std::span<const Timed> events, clock::Time now,
                      std::chrono::nanoseconds stale, std::size_t limit) {
  Graph graph = graph_of(events, now, stale);
  std::vector<const Node*> roots;
  for (const std::string& id : graph.roots)
    if (const Node* n = find(graph.nodes, id)) roots.push_back(n);
  std::stable_sort(roots.begin(), roots.end(), [](const Node* a, const Node* b) {
    return a->last_event_at > b->last_event_at;
  });
  if (roots.size() > limit) roots.resize(limit);
  std::map<std::string_view, SessionSummary> kept;
  for (const Node* n : roots) kept.emplace(n->id, session_summary(graph.nodes, *n));
  std::string out;
  summaries_to_json(kept, out);
  return out;
}

// ---- Overlays of the agents' own stores ------------------------------------

void retitle(Graph& graph, const std::map<std::string, std::string>& titles) {
  // Ids that are not nodes are ignored.
  for (const auto& [id, title] : titles) {
    auto it = graph.nodes.find(id);
    if (it != graph.nodes.end()) it->second.title = title;
  }
}

void with_cursor(Graph& graph, const std::map<std::string, CursorChat>& chats) {
  // The attention that the fold gives a working node whose oldest request
  // that may need an approval has waited 10 seconds: the app's complete
  // view of pending approvals overrules that guess.
  static constexpr std::string_view guessed = "May be waiting for your approval to run a command";
  for (const auto& [id, chat] : chats) {
    auto it = graph.nodes.find(id);
    if (it == graph.nodes.end()) continue;
    Node& n = it->second;
    // An empty Cursor to-do list leaves the fold's tasks as they are.
    if (!chat.tasks.empty()) {
      n.tasks.clear();
      for (const event::TaskItem& t : chat.tasks)
        n.tasks.push_back(reducer::Task{t.id, t.text, t.active_text, t.status});
    }
    // Only a working or input-required node takes Cursor's ask; idle or finished nodes keep their
    // state.
    bool waiting = n.state == State::Working || n.state == State::InputRequired;
    if (waiting && chat.asks != Ask::None) {
      n.state = State::InputRequired;
      n.attention =
          chat.asks == Ask::Approval ? "Waiting for your approval" : "Asks you a question";
    } else if (chat.from_app && n.attention == guessed) {
      n.state = State::Working;
      n.attention.reset();
    }
    // Runs after the ask step, and only on Idle, so it never overwrites an ask's attention.
    if (chat.plan && n.state == State::Idle) {
      n.state = State::InputRequired;
      n.attention = "Plan ready for your review";
    }
    // Counted again because the tasks may have been replaced; every status but Completed counts as
    // open.
    n.open_tasks = static_cast<std::uint64_t>(
        std::ranges::count_if(n.tasks, [](const reducer::Task& t) {
          return t.status != event::TaskStatus::Completed;
        }));
    // Recomputed since state, attention and tasks may all have changed above.
    n.headline = reducer::headline(n);
  }
}

// ---- The viewer's graph document ---------------------------------------------

std::expected<std::tuple<Graph, std::size_t, clock::Time>, NotFound> graph_at(
    std::span<const Timed> events, const std::optional<std::string>& until, clock::Time now,
    std::chrono::nanoseconds stale) {
  // Without `until` the whole list is folded at `now`, and the count is the list's size.
  if (!until) return std::tuple{graph_of(events, now, stale), events.size(), now};
  auto it = std::ranges::find_if(events, [&](const Timed& t) { return t.event->id == *until; });
  if (it == events.end()) return std::unexpected(NotFound{fmt::format("no event {}", *until)});
  // The count includes the matched event, whose time becomes now. Example: the third event gives
  // count 3 and folds events[0..3) as of its time.
  std::size_t count = static_cast<std::size_t>(it - events.begin()) + 1;
  return std::tuple{graph_of(events.first(count), it->time, stale), count, it->time};
}

namespace {

/// How a session is reopened, as the document tells the viewer. The name is
/// owned: a resume plan's label dies with the plan.
struct Open {
  // The app's name; copy comes from the resume plan's fork.
  std::string app;
  bool copy = false;
  bool desktop = false;
};

// A desktop-app link comes first, then the agent's resume plan, then Cursor's CLI plan for nodes
// listed in cursor_cli_chats. A link with no known app falls through to the plans.
std::optional<Open> open_of(const Node& n, const Overlays& overlays) {
  if (auto link = overlays.app_links.find(n.id); link != overlays.app_links.end()) {
    if (auto app = resume::app_of_link(link->second)) return Open{std::string(*app), false, true};
  }
  if (auto plan = resume::resume(n)) return Open{std::move(plan->label), plan->fork, false};
  if (overlays.cursor_cli_chats.contains(n.id)) {
    if (auto plan = resume::cursor_cli(n)) return Open{std::move(plan->label), plan->fork, false};
  }
  return std::nullopt;
}

}  // namespace

// Starts from graph.recheck, the fold's own next moment, and keeps the earliest moment after
// as_of.
std::optional<clock::Time> changes_at(const Graph& graph, clock::Time as_of,
                                      std::chrono::nanoseconds stale) {
  std::optional<clock::Time> at = graph.recheck;
  // A working node that isn't stale turns stale once its last event is more
  // than `stale` old, unless it waits on a node that hasn't finished; one
  // that is stays so. Only events change what is finished and who waits.
  auto held = [&](const Node& n) {
    return std::ranges::any_of(n.waits, [&](const reducer::Wait& w) {
      // A closed wait never holds; an open one holds when it names no node, names a missing node,
      // or one whose state is not finished.
      if (!w.open || !w.on) return w.open;
      const Node* on = find(graph.nodes, *w.on);
      return !on || !event::is_finished(on->state);
    });
  };
  for (const auto& [id, n] : graph.nodes) {
    if (n.state != State::Working || n.stale || held(n)) continue;
    auto last = clock::parse(n.last_event_at);
    // A node whose last_event_at doesn't parse gives no moment.
    if (!last) continue;
    // "More than stale old" means one tick past last + stale; the sum saturates at Time::max
    // instead of overflowing. Example: last 12:00:00 and stale 5 min give 12:05:00 plus one tick.
    const clock::Time turns = *last > clock::Time::max() - stale - clock::Time::duration(1)
                                  ? clock::Time::max()
                                  : *last + stale + clock::Time::duration(1);
    if (turns > as_of && (!at || turns < *at)) at = turns;
  }
  return at;
}

std::expected<std::string, NotFound> graph_with(std::span<const Timed> events,
                                                const std::optional<std::string>& until,
                                                const std::optional<std::string>& root,
                                                clock::Time now, std::chrono::nanoseconds stale,
                                                const Overlays& overlays) {
  auto at = graph_at(events, until, now, stale);
  if (!at) return std::unexpected(std::move(at.error()));
  // The names bind into the expected's tuple, so document overlays that graph itself.
  auto& [graph, count, as_of] = *at;
  return document(graph, events, count, as_of, until, root, stale, overlays);
}

std::string document(Graph& graph, std::span<const Timed> events, std::size_t count,
                     clock::Time as_of, const std::optional<std::string>& until,
                     const std::optional<std::string>& root, std::chrono::nanoseconds stale,
                     const Overlays& overlays, const NodeEvents* index) {
  // An as-of graph keeps only what the events made; the overlays come before sessions_json so the
  // summaries see them.
  if (!until) lay_overlays(graph, overlays);
  return tree_document(graph, events, count, as_of, until, root, stale, overlays,
                       sessions_json(graph), index);
}

void lay_overlays(Graph& graph, const Overlays& overlays) {
  retitle(graph, overlays.titles);
  with_cursor(graph, overlays.cursor_chats);
}

// Roots whose ids are not nodes are skipped.
std::string sessions_json(const Graph& graph) {
  std::map<std::string_view, SessionSummary> sessions;
  for (const std::string& id : graph.roots)
    if (const Node* n = find(graph.nodes, id))
      sessions.emplace(n->id, session_summary(graph.nodes, *n));
  std::string out;
  summaries_to_json(sessions, out);
  return out;
}

std::string tree_document(const Graph& graph, std::span<const Timed> events, std::size_t count,
                          clock::Time as_of, const std::optional<std::string>& until,
                          const std::optional<std::string>& root, std::chrono::nanoseconds stale,
                          const Overlays& overlays, std::string_view sessions,
                          const NodeEvents* index) {
  const bool live = !until;
  const Node* selected = nullptr;
  // A requested root that is not a node falls back to the first root; with neither, the tree is
  // empty and "root" is null.
  if (root) selected = find(graph.nodes, *root);
  if (!selected && !graph.roots.empty()) selected = find(graph.nodes, graph.roots.front());
  std::vector<const Node*> tree;
  if (selected) tree = subtree(graph.nodes, selected->id);

  // Both maps are keyed by id, so nodes and others come out in id order.
  std::map<std::string_view, const Node*> in_tree;
  for (const Node* n : tree) in_tree.emplace(n->id, n);
  std::map<std::string_view, const Node*> others;
  // Gathers, once each, the existing nodes that the tree's parents, blockers, spawned children and
  // message peers name outside it; they are written only as summaries.
  auto consider = [&](std::string_view id) {
    if (in_tree.contains(id) || others.contains(id)) return;
    if (const Node* n = find(graph.nodes, id)) others.emplace(n->id, n);
  };
  for (const Node* n : tree) {
    if (n->parent) consider(*n->parent);
    if (n->blocked)
      for (const std::string& id : n->blocked->on) consider(id);
    for (const reducer::Spawn& s : n->spawns)
      if (s.child) consider(*s.child);
    for (const reducer::Message& m : n->messages) consider(m.peer);
  }

  std::vector<Stop> steps;
  // Stops are made only for the live graph, with as_of as its now.
  if (live) steps = stops(events, tree, graph, as_of, stale, index);

  // A guess at the document's size, so that a long timeline isn't copied
  // over and over as the text grows.
  std::size_t size = 4096 + sessions.size();
  for (const Stop& s : steps)
    size += 80 + s.id.size() + s.ts.size() + s.node.size() + s.type.size() + s.label.size();
  for (const Node* n : tree)
    size += 512 + 256 * (n->tasks.size() + n->spawns.size() + n->waits.size() + n->messages.size());
  std::string out;
  out.reserve(size);
  json::Writer doc(out);
  doc.open_object();
  // "at" is null when live, else the id of the event it was taken at.
  doc.key("at");
  if (until)
    doc.text(*until);
  else
    doc.null();
  doc.count_at("events", count);
  doc.texts_at("roots", graph.roots);
  // The sessions are already JSON, so their text goes in as it is.
  doc.key("sessions"), out += sessions;
  doc.key("root");
  if (selected)
    doc.text(selected->id);
  else
    doc.null();

  doc.key("nodes");
  doc.open_object();
  for (const auto& [id, n] : in_tree) doc.key(id), n->to_json(out);
  doc.close_object();
  doc.key("others");
  doc.open_object();
  for (const auto& [id, n] : others) doc.key(id), NodeSummary{n}.to_json(out);
  doc.close_object();

  // The "open" object is opened at the first node that has a way to reopen, so it is absent when
  // none has.
  bool open = false;
  for (const auto& [id, n] : in_tree) {
    std::optional<Open> o = open_of(*n, overlays);
    if (!o) continue;
    if (!open) doc.key("open"), doc.open_object(), open = true;
    doc.key(id);
    doc.open_object();
    doc.text_at("app", o->app);
    doc.flag_at("copy", o->copy);
    // desktop is written only when true, copy always.
    if (o->desktop) doc.flag_at("desktop", true);
    doc.close_object();
  }
  if (open) doc.close_object();

  if (live) {
    doc.key("stops");
    doc.open_array();
    for (const Stop& s : steps) {
      doc.item();
      doc.open_object();
      doc.text_at("id", s.id);
      doc.text_at("ts", s.ts);
      doc.text_at("node", s.node);
      doc.text_at("type", s.type);
      doc.text_at("category", s.category);
      doc.text_at("label", s.label);
      doc.close_object();
    }
    doc.close_array();
    // count_at takes an unsigned count, so a time before the epoch is left out. Example: 1.2345 s
    // past the epoch floors to 1234 ms.
    if (graph.recheck && graph.recheck->time_since_epoch().count() >= 0) {
      auto ms = std::chrono::floor<std::chrono::milliseconds>(graph.recheck->time_since_epoch());
      doc.count_at("recheck_ms", static_cast<std::uint64_t>(ms.count()));
    }
  }
  doc.close_object();
  return out;
}

}  // namespace timeline
