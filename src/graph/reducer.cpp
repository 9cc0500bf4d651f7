// The state's JSON writer, the node tree operations, applying events and
// folding a list of them into a finished graph. The bookkeeping of spawn
// requests, waits, links between sessions and blocked nodes is in
// reducer_links.cpp.
#include "graph/reducer.hpp"

#include "core/aside.hpp"
#include "core/store.hpp"
#include "graph/reducer_internal.hpp"

#include <deque>
#include <limits>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "core/event_read.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "graph/graph_layout.hpp"
#include "core/agents.hpp"

namespace reducer {

using event::State;

namespace {

/// Writes a time as {"secs_since_epoch":S,"nanos_since_epoch":N}. The fold
/// never holds a time before 1970 (unreadable times are the epoch itself).
void write_time(json::Writer& w, clock::Time t) {
  t = std::max(t, clock::Time{});
  w.open_object();
  w.count_at("secs_since_epoch", static_cast<std::uint64_t>(clock::seconds(t)));
  w.count_at("nanos_since_epoch", static_cast<std::uint64_t>(clock::nanos(t)));
  w.close_object();
}

/// The entries of a hashed map in byte order of their keys, as an ordered map
/// would walk them.
template <typename Map>
std::vector<const typename Map::value_type*> in_key_order(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace

void write_state(const Reducer& r, std::string& out) {
  json::Writer w(out);
  w.open_object();
  w.key("nodes");
  w.open_object();
  for (const auto& [id, node] : r.nodes) {
    w.key(id);
    json::write_record<Layout>(w, node);
  }
  w.close_object();
  w.key("processes");
  w.open_object();
  for (const auto& [process, session] : r.processes) w.text_at(process, session);
  w.close_object();
  w.key("requesters");
  w.open_object();
  for (const auto* entry : in_key_order(r.requesters)) w.texts_at(entry->first, entry->second);
  w.close_object();
  w.key("ended");
  w.open_object();
  for (const auto* entry : in_key_order(r.ended)) {
    const auto& [session, end] = *entry;
    w.key(session);
    w.open_array();
    w.item(), write_time(w, end.time);
    w.item(), w.text(end.ts);
    w.item(), w.flag(end.quick);
    w.close_array();
  }
  w.close_object();
  w.key("started");
  w.open_object();
  for (const auto* entry : in_key_order(r.started)) {
    const auto& [session, time] = *entry;
    w.key(session);
    write_time(w, time);
  }
  w.close_object();
  w.key("unpaired_runs");
  if (const auto& runs = r.unpaired_runs) {
    w.open_array();
    w.item(), write_time(w, runs->time);
    w.item(), w.text(runs->ts);
    w.item(), w.texts(runs->sessions);
    w.close_array();
  } else {
    w.null();
  }
  w.close_object();
}

// ---- The node tree -------------------------------------------------------

Node& Reducer::add(std::string_view id) {
  auto it = nodes.try_emplace(std::string(id)).first;
  it->second.id = it->first;
  lookup_.added(it->first, it->second);
  return it->second;
}

namespace {


}  // namespace

Node& Reducer::at(std::string_view id) {
  Node* n = find(id);
  if (n == nullptr) {
    std::fputs(fmt::format("kestrune: internal error: no node {}\n", id).c_str(), stderr);
    std::abort();
  }
  return *n;
}

std::string_view root_of(std::string_view id) { return id.substr(0, id.find('/')); }

Node& ensure_node(Reducer& r, std::string_view id, std::optional<std::string_view> hint,
                  std::string_view ts) {
  if (Node* found = r.find(id)) return *found;
  // Note the missing ids from the given one up to the first that exists.
  std::vector<std::string_view> missing{id};
  std::string_view current = id;
  for (;;) {
    std::size_t slash = current.rfind('/');
    if (slash == std::string_view::npos) break;
    current = current.substr(0, slash);
    if (r.find(current)) break;
    missing.push_back(current);
  }
  Node* made = nullptr;
  for (std::size_t i = missing.size(); i-- > 0;) {
    std::string_view new_id = missing[i];
    Node& node = r.add(new_id);
    std::size_t colon = new_id.find(':');
    if (colon != std::string_view::npos)
      node.provider = new_id.substr(0, colon);
    else if (hint)
      node.provider = *hint;
    bool agent = new_id.find('/') != std::string_view::npos;
    node.kind = agent ? NodeKind::Agent : NodeKind::Session;
    node.state = agent ? State::Working : State::Idle;
    node.last_event_at = ts;
    node.started_at = ts;
    made = &node;
    std::size_t slash = new_id.rfind('/');
    if (slash != std::string_view::npos) {
      // Copy: set_parent takes views and the provider must outlive the call.
      std::string provider = made->provider;
      set_parent(r, *made, made->id.substr(0, slash), provider, ts);
    }
  }
  // The last one made is `id` itself; nodes never move in the map.
  return *made;
}

void set_parent(Reducer& r, std::string_view child_id, std::string_view parent_id,
                std::optional<std::string_view> hint, std::string_view ts) {
  if (child_id == parent_id) return;
  set_parent(r, r.at(child_id), parent_id, hint, ts);
}

void set_parent(Reducer& r, Node& child, std::string_view parent_id,
                std::optional<std::string_view> hint, std::string_view ts) {
  if (child.id == parent_id) return;
  if (child.parent && *child.parent == parent_id) return;
  // Copies: the views may point into nodes that the steps below change.
  std::string parent(parent_id);
  std::optional<std::string> hint_copy;
  if (hint) hint_copy = std::string(*hint);
  Node& new_parent = ensure_node(r, parent, hint_copy, ts);
  if (!child.children.empty() && is_ancestor(r, parent, child.id)) return;
  r.ancestry().moving(child);
  if (child.parent) {
    if (Node* old = r.find(*child.parent)) std::erase(old->children, child.id);
  }
  child.parent = std::move(parent);
  new_parent.children.push_back(child.id);
}

bool is_ancestor(const Reducer& r, std::string_view start, std::string_view target) {
  return r.ancestry().above(r, start, target);
}

bool Ancestry::above(const Reducer& r, std::string_view start, std::string_view target) {
  // Steps walked before the numbering is used: more than most chains have.
  constexpr std::size_t short_walk = 64;
  std::string_view current = start;
  std::size_t steps = 0;
  bool renumbered = false;
  for (;;) {
    if (current == target) return true;
    if (++steps > r.nodes.size()) return false;
    const Node* n = r.find(current);
    if (n == nullptr || !n->parent) return false;
    if (steps > short_walk) {
      if (!fresh_) number(r);
      if (auto told = by_number(r, n, target)) return *told;
      // Unnumbered (made since the numbering): walked on, and when that goes
      // on for long, numbered afresh.
      if (steps > 2 * short_walk && !renumbered) {
        number(r);
        renumbered = true;
        if (auto told = by_number(r, n, target)) return *told;
      }
    }
    current = *n->parent;
  }
}

std::optional<bool> Ancestry::by_number(const Reducer& r, const Node* n,
                                        std::string_view target) const {
  // Nodes made since the numbering hang below numbered ones or are roots of
  // their own, and no numbered node has moved under them: from a numbered
  // node up, the numbering tells.
  auto at = spans_.find(n);
  if (at == spans_.end()) return std::nullopt;
  // A target that is not a node is met only by walking to a link to it.
  const Node* t = r.find(target);
  if (t == nullptr) return std::nullopt;
  auto above = spans_.find(t);
  return above != spans_.end() && above->second.in <= at->second.in &&
         at->second.out <= above->second.out;
}

void Ancestry::number(const Reducer& r) {
  spans_.clear();
  // Children by the parent links (what the walk follows), and the roots:
  // nodes whose parent is not a node. Nodes in a cycle of links (which
  // set_parent never makes) stay unnumbered, and are walked.
  std::unordered_map<const Node*, std::vector<const Node*>> below;
  std::vector<const Node*> roots;
  for (const auto& [id, node] : r.nodes) {
    const Node* parent = node.parent ? r.find(*node.parent) : nullptr;
    if (parent == nullptr)
      roots.push_back(&node);
    else
      below[parent].push_back(&node);
  }
  std::uint32_t place = 0;
  std::vector<std::pair<const Node*, std::size_t>> stack;  // a node, its next child
  for (const Node* root : roots) {
    stack.emplace_back(root, 0);
    spans_[root].in = place++;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      auto kids = below.find(node);
      if (kids != below.end() && next < kids->second.size()) {
        const Node* child = kids->second[next++];
        spans_[child].in = place++;
        stack.emplace_back(child, 0);
        continue;
      }
      spans_[node].out = place++;
      stack.pop_back();
    }
  }
  fresh_ = true;
}

bool provider_matches(const Node& node, std::string_view name) {
  const std::string& p = node.provider;
  if (p == name) return true;
  if (p.size() > name.size() && p.starts_with(name) && p[name.size()] == '-') return true;
  if (p == "run" && node.title && *node.title == name) return true;
  const agents::Agent* agent = agents::find(p);
  return agent != nullptr && !agent->program.empty() && agent->program == name;
}

clock::Time event_time(const event::Envelope& envelope) {
  return clock::parse(envelope.ts).value_or(clock::Time{});
}

// ---- Applying an event ---------------------------------------------------

namespace {

constexpr auto two_seconds = std::chrono::seconds(2);

/// The handlers of the event types, sharing the envelope and its node.
struct Apply {
  Reducer& r;
  const event::Envelope& env;
  std::optional<std::string_view> hint;
  bool restart = false;  // a session.started of a node that starts again
  Node* self = nullptr;  // the event's node, once it exists

  Node& node() { return *self; }

  void session_started(const event::SessionStarted& s);
  void session_ended();
  void agent_spawned(const event::AgentSpawned& a);
  void agent_finished(const event::AgentFinished& a);
  void status(const event::Status& s);
  void tasks_updated(const event::TasksUpdated& t);
  void task_upserted(const event::TaskUpserted& t);
  void task_deleted(const event::TaskDeleted& t);
  void spawn_requested(const event::SpawnRequested& s);
  void spawn_returned(const event::SpawnReturned& s);
  void wait_started(const event::WaitStarted& w);
  void wait_ended(const event::WaitEnded& w);
  void message_sent(const event::MessageSent& m);
};

void Apply::session_started(const event::SessionStarted& s) {
  Node& n = node();
  if (s.cwd) n.cwd = s.cwd;
  if (s.title) n.title = s.title;
  if (event::is_finished(n.state)) {
    n.state = State::Idle;
    n.ended_at.reset();
  }
  if (auto it = r.ended.find(env.node); it != r.ended.end()) r.ended.erase(it);
  bool first = !r.started.contains(env.node);
  r.started.insert_or_assign(env.node, event_time(env));

  bool linked = false;
  if (env.parent && n.parent == env.parent) {
    n.link = s.link_method.value_or("env");
    linked = true;
  }
  if (s.process) n.process = s.process;
  if (!env.parent && (!n.parent || restart)) {
    if (link_by_process(r, env.node, s.ancestors, env.ts)) linked = true;
  }
  if (s.process) r.processes.insert_or_assign(*s.process, env.node);

  if (restart && linked) {
    n.spawned_by.reset();
    n.requested_by.reset();
  }
  if (n.parent && !n.spawned_by && (first || (restart && linked))) {
    pair_session(r, env.node, env.ts);
    if (!n.spawned_by) {
      clock::Time time = event_time(env);
      if (r.unpaired_runs && r.unpaired_runs->time == time)
        r.unpaired_runs->sessions.push_back(env.node);
      else
        r.unpaired_runs = UnpairedRuns{env.ts, time, {env.node}};
    }
  }
  if (s.title) title_pairing(r, env.node);
}

void Apply::session_ended() {
  Node& n = node();
  n.asking.clear();
  n.planning = false;
  if (is_live(n.state)) n.state = State::Completed;
  n.ended_at = env.ts;
  clock::Time time = event_time(env);
  bool quick = false;
  if (auto it = r.started.find(env.node); it != r.started.end())
    quick = time - it->second < two_seconds;
  r.ended.insert_or_assign(env.node, Ended{time, env.ts, quick});
  end_waits_on(r, env.node, env.ts, true);
  close_subtree(r, env.node, env.ts);
}

void Apply::agent_spawned(const event::AgentSpawned& a) {
  Node& n = node();
  if (a.agent_type) n.agent_type = a.agent_type;
  if (a.purpose) n.purpose = a.purpose;
  if (a.background) n.background = a.background;
  if (is_live(n.state)) n.state = State::Working;
  if (n.parent && a.call_id) {
    std::string parent = *n.parent;
    attach_child(r, parent, *a.call_id, env.node);
  }
  if (!n.spawned_by) pair_agent(r, env.node);
}

void Apply::agent_finished(const event::AgentFinished& a) {
  Node& n = node();
  switch (a.status) {
    case event::Outcome::Completed: n.state = State::Completed; break;
    case event::Outcome::Failed: n.state = State::Failed; break;
    case event::Outcome::Canceled: n.state = State::Canceled; break;
  }
  if (a.summary) n.summary = a.summary;
  n.ended_at = env.ts;
  end_waits_on(r, env.node, env.ts, false);
  close_spawns(r, n, env.ts);
}

void Apply::status(const event::Status& st) {
  Node& n = node();
  State s = st.state;
  bool turn_end = st.turn_end;
  static const Text plan_ready = "Plan ready for your review";
  const Text* summary = &st.summary;
  if (s == State::Idle && n.planning) {
    s = State::InputRequired;
    summary = &plan_ready;
    turn_end = true;
  }
  if (st.state == State::Idle || event::is_finished(s) || turn_end) {
    n.planning = false;
    n.asking.clear();
  }
  // A status that arrives right after its session ended belongs to the
  // ending: it must not bring the session back to life.
  if (auto it = r.ended.find(root_of(env.node)); it != r.ended.end() && !event::is_finished(s)) {
    const Ended& end = it->second;
    if (event_time(env) - end.time < two_seconds && (s == State::Idle || !end.quick)) {
      r.late.insert(env.id);
      if (is_live(n.state)) {
        n.state = State::Canceled;
        n.ended_at = end.ts;
        std::string end_ts = end.ts;
        close_spawns(r, n, end_ts);
      }
      return;
    }
  }
  if (s == State::Idle && n.state == State::InputRequired && n.asked_at &&
      near(env.ts, *n.asked_at)) {
    close_spawns(r, n, env.ts);
    return;
  }
  if (s == State::Idle || event::is_finished(s)) close_spawns(r, n, env.ts);
  if (s == State::InputRequired && turn_end)
    n.asked_at = env.ts;
  else
    n.asked_at.reset();
  n.state = s;
  if (st.title) n.title = st.title;
  if (s == State::InputRequired) {
    n.attention = *summary;
    n.ended_at.reset();
  } else {
    n.attention.reset();
    if (*summary) n.summary = *summary;
    if (event::is_finished(s))
      n.ended_at = env.ts;
    else
      n.ended_at.reset();
  }
  if (st.title) title_pairing(r, env.node);
}

void Apply::tasks_updated(const event::TasksUpdated& t) {
  // Assigned in place: the list mostly comes again with the same tasks, whose
  // strings are then reused rather than freed and made anew.
  std::vector<Task>& tasks = node().tasks;
  tasks.resize(t.items.size());
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    const event::TaskItem& item = t.items[i];
    Task& task = tasks[i];
    task.id = item.id;
    task.text = item.text;
    task.active_text = item.active_text;
    task.status = item.status;
  }
}

void Apply::task_upserted(const event::TaskUpserted& t) {
  Node& n = node();
  for (Task& task : n.tasks) {
    if (task.id != t.id) continue;
    if (t.text) task.text = *t.text;
    if (t.active_text) task.active_text = t.active_text;
    if (t.status) task.status = *t.status;
    return;
  }
  n.tasks.push_back(Task{t.id, t.text.value_or(fmt::format("Task {}", t.id)), t.active_text,
                         t.status.value_or(event::TaskStatus::Pending)});
}

void Apply::task_deleted(const event::TaskDeleted& t) {
  std::erase_if(node().tasks, [&](const Task& task) { return task.id == t.id; });
}

void Apply::spawn_requested(const event::SpawnRequested& s) {
  Node& n = node();
  auto [call, fresh] = r.index.calls[n.id].try_emplace(s.call_id);
  if (!fresh) return;  // a repeated request is ignored whole
  std::optional<std::size_t> wait;
  if (!s.background) {
    wait = open_spawn_wait(n, s.call_id, s.purpose, env.ts);
    register_wait(r, n, *wait);
  }
  r.requesters[s.call_id].push_back(env.node);
  std::size_t position = n.spawns.size();
  call->second = Call{position, wait};
  n.spawns.push_back(Spawn{s.call_id, s.kind, s.agent_type, s.purpose, s.background, s.run,
                           s.title, std::nullopt, false, env.ts});
  file_spawn(r, n, position);
  if (s.kind == event::SpawnKind::Session) expect_session(r, env.node, event_time(env));
}

void Apply::spawn_returned(const event::SpawnReturned& s) {
  Node& n = node();
  end_waits_by_id(r, n, s.call_id, env.ts);
  std::optional<Call> call = r.index.call(env.node, s.call_id);
  if (call) {
    n.spawns[call->spawn].returned = true;
    file_spawn(r, n, call->spawn);
  }
  if (s.child) {
    ensure_node(r, *s.child, hint, env.ts);
    if (call)
      attach_child(r, env.node, s.call_id, *s.child);
    else
      set_parent(r, *s.child, env.node, hint, env.ts);
  }
}

void Apply::wait_started(const event::WaitStarted& w) {
  if (auto it = r.index.waits.find(env.node); it != r.index.waits.end()) {
    if (auto ids = it->second.find(w.wait_id); ids != it->second.end() && !ids->second.empty())
      return;
  }
  Node& n = node();
  std::size_t position = n.waits.size();
  n.waits.push_back(Wait{w.wait_id, w.on, w.reason, true, false, env.ts, std::nullopt});
  register_wait(r, n, position);
}

void Apply::wait_ended(const event::WaitEnded& w) {
  end_waits_by_id(r, node(), w.wait_id, env.ts);
}

void Apply::message_sent(const event::MessageSent& m) {
  Node& n = node();
  // A message_id the node already sent is not sent again.
  if (!r.index.sent[n.id].insert(m.message_id).second) return;
  Node* target = r.find(m.to);
  if (target == nullptr) {
    fmt::memory_buffer local;  // the recipient named within the sender's session
    fmt::format_to(std::back_inserter(local), "{}/{}", root_of(env.node), m.to);
    target = r.find(std::string_view(local.data(), local.size()));
  }
  n.messages.emplace_back(m.message_id, Direction::Sent, target ? target->id : m.to, m.reply_to,
                          m.summary, m.body, env.ts);
  if (target)
    target->messages.emplace_back(m.message_id, Direction::Received, env.node, m.reply_to,
                                  m.summary, m.body, env.ts);
}

bool is_task_event(const event::Payload& p) {
  return p.get<event::TasksUpdated>() || p.get<event::TaskUpserted>() ||
         p.get<event::TaskDeleted>();
}

}  // namespace

void Reducer::apply(const event::Envelope& env) {
  if (env.type == "keyframe") return;
  apply(env, event::Payload::parse(env.type, env.data));
}

void Reducer::apply(const event::Envelope& env, const event::Payload& payload) {
  if (std::string_view(env.type) == "keyframe") return;
  Apply a{*this, env, std::nullopt};
  if (env.source) a.hint = env.source->provider;
  Node* known = find(env.node);

  // An agent that ran in the background on its own is counted on its parent
  // rather than made a node when the first thing heard of it is its end.
  if (const auto* finished = payload.get<event::AgentFinished>()) {
    std::size_t slash = env.node.rfind('/');
    if (slash != std::string::npos && !known && finished->background != false) {
      std::string_view parent = std::string_view(env.node).substr(0, slash);
      ensure_node(*this, parent, a.hint, env.ts).background_agents += 1;
      return;
    }
  }

  Node& n = known ? *known : ensure_node(*this, env.node, a.hint, env.ts);
  a.self = &n;
  const auto* start = payload.get<event::SessionStarted>();
  if (start) {
    a.restart = event::is_finished(n.state) ||
                (start->process && n.process && *start->process != *n.process &&
                 started.contains(env.node));
  }
  if (env.parent && (!n.spawned_by || (start && a.restart)))
    set_parent(*this, n, *env.parent, a.hint, env.ts);

  n.last_event_at = env.ts;

  const auto* activity = payload.get<event::Activity>();
  if (activity) {
    static const std::string no_label;
    const std::string& label = activity->label ? *activity->label : no_label;
    if (activity->may_ask) {
      n.asking.insert_or_assign(label, env.ts);
    } else {
      n.asking.erase(label);
      if (activity->tool == "Plan mode") n.planning = true;
      if (!activity->label && activity->tool == "Turn stopped") n.stopped = true;
    }
  }

  if (n.state == State::InputRequired) {
    bool stays = payload.get<event::Status>() != nullptr;
    if (activity)
      stays = stays || activity->may_ask || activity->tool == "Turn stopped" ||
              activity->tool == "Plan mode";
    if (is_task_event(payload)) stays = stays || (n.asked_at && near(env.ts, *n.asked_at));
    if (!stays) {
      n.state = State::Working;
      n.attention.reset();
    }
  }

  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, event::SessionStarted>) a.session_started(p);
        else if constexpr (std::is_same_v<T, event::SessionEnded>) a.session_ended();
        else if constexpr (std::is_same_v<T, event::AgentSpawned>) a.agent_spawned(p);
        else if constexpr (std::is_same_v<T, event::AgentFinished>) a.agent_finished(p);
        else if constexpr (std::is_same_v<T, event::Status>) a.status(p);
        else if constexpr (std::is_same_v<T, event::TasksUpdated>) a.tasks_updated(p);
        else if constexpr (std::is_same_v<T, event::TaskUpserted>) a.task_upserted(p);
        else if constexpr (std::is_same_v<T, event::TaskDeleted>) a.task_deleted(p);
        else if constexpr (std::is_same_v<T, event::SpawnRequested>) a.spawn_requested(p);
        else if constexpr (std::is_same_v<T, event::SpawnReturned>) a.spawn_returned(p);
        else if constexpr (std::is_same_v<T, event::WaitStarted>) a.wait_started(p);
        else if constexpr (std::is_same_v<T, event::WaitEnded>) a.wait_ended(p);
        else if constexpr (std::is_same_v<T, event::MessageSent>) a.message_sent(p);
      },
      payload.kind);
}

// ---- Finishing and folding -----------------------------------------------

Graph Reducer::finish(clock::Time now, std::chrono::nanoseconds stale) && {
  Graph g;
  finish_nodes(now, stale, g);
  // Views into the node map's keys stay valid when the map moves.
  g.late = std::move(late);
  g.nodes = std::move(nodes);
  lookup_ = NodeLookup();  // the nodes are the graph's now
  return g;
}

void Reducer::lend(clock::Time now, std::chrono::nanoseconds stale,
                   std::span<const std::string> touched, const std::function<void(Graph&)>& use) {
  // What finishing and `use` may change, kept aside: a few small fields of
  // each node, the order of children finishing sorts, and whole task lists.
  struct Saved {
    Node* node;
    State state;
    Text attention, title, headline;
    std::uint64_t open_tasks;
    bool stale;
    std::optional<Blocked> blocked;
    std::vector<std::string> children;
  };
  std::vector<Saved> saved;
  saved.reserve(nodes.size());
  for (auto& [id, n] : nodes)
    saved.push_back(Saved{&n, n.state, n.attention, n.title, n.headline, n.open_tasks, n.stale,
                          n.blocked,
                          n.children.size() >= 2 ? n.children : std::vector<std::string>()});
  std::vector<std::pair<Node*, std::vector<Task>>> tasks;
  for (const std::string& id : touched)
    if (Node* n = find(id)) tasks.emplace_back(n, n->tasks);

  Graph g;
  // The map moves as a whole: the nodes stay where they are, and so does the
  // lookup that names them. They come back however `use` ends.
  struct Back {
    Reducer& r;
    Graph& g;
    std::vector<Saved>& saved;
    std::vector<std::pair<Node*, std::vector<Task>>>& tasks;
    bool lent = false;
    ~Back() {
      if (lent) {
        r.nodes = std::move(g.nodes);
        r.late = std::move(g.late);
      }
      for (Saved& s : saved) {
        Node& n = *s.node;
        n.state = s.state;
        n.attention = std::move(s.attention);
        n.title = std::move(s.title);
        n.headline = std::move(s.headline);
        n.open_tasks = s.open_tasks;
        n.stale = s.stale;
        n.blocked = std::move(s.blocked);
        if (!s.children.empty()) n.children = std::move(s.children);
      }
      for (auto& [n, list] : tasks) n->tasks = std::move(list);
    }
  };
  Back back{*this, g, saved, tasks};
  finish_nodes(now, stale, g);
  g.late = std::move(late);
  g.nodes = std::move(nodes);
  back.lent = true;
  use(g);
}

void Reducer::finish_nodes(clock::Time now, std::chrono::nanoseconds stale, Graph& g) {
  std::unordered_set<std::string_view> finished;
  for (const auto& [id, n] : nodes)
    if (event::is_finished(n.state)) finished.insert(id);

  constexpr auto ask_after = std::chrono::seconds(10);
  for (auto& [id, n] : nodes) {
    if (n.state == State::Working && !n.asking.empty()) {
      std::optional<clock::Time> earliest;
      for (const auto& [label, since] : n.asking)
        if (auto t = clock::parse(since); t && (!earliest || *t < *earliest)) earliest = t;
      if (earliest) {
        // Differences of held times cannot overflow; a sum near the end of
        // the range could, so the recheck saturates there.
        if (now - *earliest >= ask_after) {
          n.state = State::InputRequired;
          n.attention = "May be waiting for your approval to run a command";
        } else {
          clock::Time at = *earliest > clock::Time::max() - ask_after ? clock::Time::max()
                                                                       : *earliest + ask_after;
          if (!g.recheck || at < *g.recheck) g.recheck = at;
        }
      }
    }
    n.open_tasks = static_cast<std::uint64_t>(std::count_if(
        n.tasks.begin(), n.tasks.end(),
        [](const Task& t) { return t.status != event::TaskStatus::Completed; }));
    n.headline = headline(n);
    n.stale = false;
    if (n.state == State::Working) {
      auto last = clock::parse(n.last_event_at);
      bool held = std::any_of(n.waits.begin(), n.waits.end(), [&](const Wait& w) {
        return w.open && (!w.on || !finished.contains(*w.on));
      });
      n.stale = last && now - *last > stale && !held;
    }
  }

  for (auto& [id, record] : blocked_nodes(nodes, finished)) find(id)->blocked = std::move(record);

  // Children by started_at, those without one first; each key looked up once.
  std::vector<std::pair<const std::string*, std::string>> keyed;
  for (auto& [id, n] : nodes) {
    if (n.children.size() < 2) continue;
    keyed.clear();
    for (std::string& child : n.children) {
      const Node* c = find(child);
      keyed.emplace_back(c && c->started_at ? &*c->started_at : nullptr, std::move(child));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (!a.first || !b.first) return !a.first && b.first;
      return *a.first < *b.first;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) n.children[i] = std::move(keyed[i].second);
  }

  // Roots in id order, then by latest activity (a stable sort keeps ties in
  // id order).
  std::vector<std::pair<const std::string*, const std::string*>> roots;  // (last event, id)
  for (const auto& [id, n] : nodes)
    if (!n.parent || !find(*n.parent)) roots.emplace_back(&n.last_event_at, &id);
  std::stable_sort(roots.begin(), roots.end(),
                   [](const auto& a, const auto& b) { return *a.first > *b.first; });
  g.roots.reserve(roots.size());
  for (const auto& [last, id] : roots) g.roots.push_back(*id);
}

std::optional<Reducer> whole_keyframe_state(const event::Envelope& envelope) {
  if (envelope.type != "keyframe") return std::nullopt;
  event::Payload payload = event::Payload::parse(envelope.type, envelope.data);
  const auto* k = payload.get<event::Keyframe>();
  if (!k || k->part != 0 || k->parts != 1) return std::nullopt;
  return decode_state(k->text);
}

namespace {

/// An event to fold with its time, for the one sort of the fold.
struct Keyed {
  clock::Time time;
  const event::Envelope* event;
};

Graph fold(const event::Envelope* start, std::vector<Keyed> order, clock::Time now,
           std::chrono::nanoseconds stale) {
  timeline::sort_runs(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.event->id < b.event->id;
  });
  Reducer r;
  if (start) {
    if (auto state = whole_keyframe_state(*start)) r = std::move(*state);
  }
  for (const Keyed& k : order) r.apply(*k.event);
  return std::move(r).finish(now, stale);
}

/// The places of the lines of logs in the fold: each line's time and id,
/// learnt once, from the first bytes of a line in the canonical form and by
/// reading any other line whole. Only the times are kept, a few bytes a line;
/// an id is read again in the rare case that it decides between two lines.
class LineKeys {
 public:
  explicit LineKeys(std::span<const std::string_view> lines)
      : lines_(lines), times_(lines.size()), kinds_(lines.size(), Kind::None) {
    // The lines in the canonical form are read on a few threads when there
    // are many, a stretch at a time; the others, seldom any, then in turn.
    constexpr std::size_t stretch = 16384;
    const std::size_t stretches = (lines.size() + stretch - 1) / stretch;
    aside::share_out(stretches, stretches >= 8 ? 3 : 0, [&](std::size_t k) {
      const std::size_t end = std::min(lines.size(), (k + 1) * stretch);
      for (std::size_t i = k * stretch; i < end; ++i) learn_canonical(i);
    });
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (kinds_[i] == Kind::Odd) learn_odd(i);
  }

  /// Whether line `i` is an envelope, and so has a place.
  bool keyed(std::size_t i) const { return kinds_[i] == Kind::Keyed; }

  /// Compares the places of keyed lines `a` and `b`, by time then id:
  /// below zero when `a` comes first, zero when they share one.
  int compare(std::size_t a, std::size_t b) const {
    if (times_[a] != times_[b]) return times_[a] < times_[b] ? -1 : 1;
    return id(a).compare(id(b));
  }

  /// The time of keyed line `i`.
  clock::Time time(std::size_t i) const { return times_[i]; }

  /// The id of keyed line `i`.
  std::string_view id(std::size_t i) const {
    auto odd = std::lower_bound(odd_.begin(), odd_.end(), i,
                                [](const Odd& o, std::size_t at) { return o.at < at; });
    if (odd != odd_.end() && odd->at == i) return odd->id;
    auto key = event::canonical_key(lines_[i]);
    return key ? key->first : std::string_view();
  }

 private:
  enum class Kind : std::uint8_t {
    None,   // not an envelope
    Keyed,  // an envelope whose place is known
    Odd,    // outside the canonical form: to be read whole
  };

  void learn_canonical(std::size_t i) {
    const std::string_view line = lines_[i];
    if (line.size() > std::numeric_limits<std::uint32_t>::max()) return;  // no event is 4 GiB long
    if (auto key = event::canonical_key(line)) {
      times_[i] = clock::parse(key->second).value_or(clock::Time{});
      kinds_[i] = Kind::Keyed;
    } else {
      kinds_[i] = Kind::Odd;
    }
  }

  void learn_odd(std::size_t i) {
    kinds_[i] = Kind::None;
    if (auto e = event::Envelope::from_json(lines_[i])) {
      times_[i] = event_time(*e);
      kinds_[i] = Kind::Keyed;
      odd_.push_back(Odd{i, std::move(e->id)});
    }
  }

  struct Odd {
    std::size_t at;
    std::string id;
  };
  std::span<const std::string_view> lines_;
  std::vector<clock::Time> times_;
  std::vector<Kind> kinds_;  // a byte a line: threads write their own lines' bytes
  std::deque<Odd> odd_;      // the keyed lines outside the canonical form, in line order
};

/// The next line of a run of lines in order, its time, and where the run ends.
struct RunHead {
  clock::Time time;
  std::size_t at;
  std::size_t end;
};

/// Whether the head of `a` comes before that of `b` in a stable sort by place.
bool before(const LineKeys& keys, const RunHead& a, const RunHead& b) {
  if (a.time != b.time) return a.time < b.time;
  if (int c = keys.id(a.at).compare(keys.id(b.at))) return c < 0;
  return a.at < b.at;
}

/// Restores the order of the heap `heads` (earliest first) from `i` down.
void sift_down(const LineKeys& keys, std::vector<RunHead>& heads, std::size_t i) {
  const std::size_t n = heads.size();
  const RunHead moving = heads[i];
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(keys, heads[child + 1], heads[child])) ++child;
    if (!before(keys, heads[child], moving)) break;
    heads[i] = heads[child];
    i = child;
  }
  heads[i] = moving;
}

}  // namespace

Reducer fold_lines(std::span<const std::string_view> lines, std::size_t& unreadable,
                   std::optional<std::pair<clock::Time, std::string>>* last, store::Spent* spent) {
  // The fold's order is a stable sort of the lines by place. Each log's lines
  // come mostly in order, so the lines are cut into runs in order and the
  // runs merged as the fold goes: only the runs' heads are held.
  const LineKeys keys(lines);
  std::vector<RunHead> heads;
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!keys.keyed(i)) {
      ++unreadable;
      continue;
    }
    if (!previous || keys.compare(i, *previous) < 0) {
      if (!heads.empty()) heads.back().end = i;
      heads.push_back(RunHead{keys.time(i), i, lines.size()});
    }
    previous = i;
  }
  if (last) {
    // The latest place is the last of one of the runs.
    last->reset();
    std::optional<std::size_t> latest;
    for (const RunHead& run : heads) {
      std::size_t at = run.end - 1;  // a run starts with a keyed line
      while (!keys.keyed(at)) --at;
      if (!latest || keys.compare(at, *latest) >= 0) latest = at;
    }
    if (latest) last->emplace(keys.time(*latest), std::string(keys.id(*latest)));
  }
  for (std::size_t i = heads.size() / 2; i-- > 0;) sift_down(keys, heads, i);
  Reducer r;
  // The fold reads no trace, and takes each line's payload decoded.
  event::LineParser parser({.keep_trace = false, .decode = true});
  while (!heads.empty()) {
    RunHead& head = heads.front();
    if (auto e = parser.read(lines[head.at]))
      r.apply(**e, parser.payload());
    else
      ++unreadable;
    if (spent) spent->done(head.at);
    while (++head.at < head.end && !keys.keyed(head.at))
      if (spent) spent->done(head.at);
    if (head.at < head.end) {
      head.time = keys.time(head.at);
    } else {
      head = heads.back();
      heads.pop_back();
    }
    if (!heads.empty()) sift_down(keys, heads, 0);
  }
  return r;
}

Graph reduce_from(const event::Envelope* start, std::vector<timeline::Timed> events,
                  clock::Time now, std::chrono::nanoseconds stale) {
  std::vector<Keyed> order;
  order.reserve(events.size());
  for (const timeline::Timed& t : events) order.push_back(Keyed{t.time, t.event.get()});
  return fold(start, std::move(order), now, stale);
}

Graph reduce_from(const event::Envelope* start, std::span<const event::Envelope> events,
                  clock::Time now, std::chrono::nanoseconds stale) {
  std::vector<Keyed> order;
  order.reserve(events.size());
  for (const event::Envelope& e : events) order.push_back(Keyed{event_time(e), &e});
  return fold(start, std::move(order), now, stale);
}

}  // namespace reducer
