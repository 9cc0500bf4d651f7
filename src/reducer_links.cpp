// The fold's bookkeeping of spawn requests and waits, the rules that link a
// node to the request or session that started it, and the walk that finds
// blocked nodes and deadlocks.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "reducer.hpp"

namespace reducer {

using event::SpawnKind;
using event::State;

namespace {

// Liveness is the opposite of event::is_finished; closing spawns and the blocked walk only touch
// or count live nodes.
bool is_live(State s) { return !event::is_finished(s); }

// A lookup for ids the caller knows exist: a missing node means the fold state is corrupt, so it
// prints an internal error and aborts instead of returning null, letting callers hold a plain
// reference.
Node& node_at(Reducer& r, std::string_view id) {
  Node* n = r.find(id);
  if (n == nullptr) {
    std::fputs(fmt::format("kestrune: internal error: no node {}\n", id).c_str(), stderr);
    std::abort();
  }
  return *n;
}

Node* find(Reducer& r, std::string_view id) { return r.find(id); }

// The class half of a `pending` slot: 0 for any agent request (background or not), 1 for a
// foreground session request, 2 for a background session request.
unsigned request_class(const Spawn& s) {
  if (s.kind == SpawnKind::Agent) return 0;
  return s.background ? 2 : 1;
}

// A background session request fits only sessions starting at most this long after it;
// pair_session drops older ones for good.
constexpr auto max_background_age = std::chrono::seconds(600);

}  // namespace

// Two hashed lookups, node then call_id; none when either is missing. The Call is returned by
// value, so it stays valid when the tables change.
std::optional<Call> Index::call(std::string_view node, std::string_view call_id) const {
  auto it = calls.find(node);
  if (it == calls.end()) return std::nullopt;
  auto c = it->second.find(call_id);
  if (c == it->second.end()) return std::nullopt;
  return c->second;
}

// ---- Spawn requests and waits --------------------------------------------

void file_spawn(Reducer& r, std::string_view node, std::size_t position) {
  // The key orders the ordered sets by requested_at text first. Titled requests are filed only
  // under their title and never in `open` or `pending`: kept while they have no child, and removed
  // once one is known. An emptied title entry is erased, so `titled` holds no empty sets.
  const Spawn& s = node_at(r, node).spawns.at(position);
  Triple key{s.requested_at, std::string(node), s.call_id};
  Index& ix = r.index;
  if (s.title) {
    if (!s.child) {
      ix.titled[*s.title].insert(std::move(key));
    } else if (auto it = ix.titled.find(*s.title); it != ix.titled.end()) {
      it->second.erase(key);
      if (it->second.empty()) ix.titled.erase(it);
    }
    return;
  }
  // A request waits for its node while it has no child and either hasn't returned or is a
  // background session request, which may start its session after the call returned. For example,
  // a foreground agent request that returned childless leaves `pending`.
  bool pending = !s.child && (!s.returned || (s.kind == SpawnKind::Session && s.background));
  // Only foreground requests that haven't returned are open; close_spawns walks just these.
  bool open = !s.background && !s.returned;
  // Requests are pooled per root session and class, so a starting node only competes for requests
  // made in its own session tree.
  std::pair<std::string, unsigned> slot{std::string(root_of(node)), request_class(s)};
  if (pending) {
    ix.pending[std::move(slot)].insert(std::move(key));
  } else if (auto it = ix.pending.find(slot); it != ix.pending.end()) {
    it->second.erase(key);
    if (it->second.empty()) ix.pending.erase(it);
  }
  if (open) {
    auto it = ix.open.find(node);
    if (it == ix.open.end()) it = ix.open.emplace(std::string(node), std::set<std::size_t>{}).first;
    it->second.insert(position);
  } else if (auto it = ix.open.find(node); it != ix.open.end()) {
    it->second.erase(position);
    if (it->second.empty()) ix.open.erase(it);
  }
}

// The wait takes the call_id as its wait_id, is marked as a spawn wait and has no target until a
// child is attached (attach_child retargets it). It isn't filed in the index here; register_wait
// does that. Its position is its index, and waits are only appended.
std::size_t open_spawn_wait(Reducer& r, std::string_view node, std::string_view call_id,
                            const Text& purpose, std::string_view ts) {
  Node& n = node_at(r, node);
  n.waits.push_back(
      Wait{std::string(call_id), std::nullopt, purpose, true, true, std::string(ts), std::nullopt});
  return n.waits.size() - 1;
}

// Several waits of a node may share one wait_id, hence a set of positions. A wait with a target is
// also filed under that target for end_waits_on.
void register_wait(Reducer& r, std::string_view node, std::size_t position) {
  const Wait& w = node_at(r, node).waits.at(position);
  auto it = r.index.waits.find(node);
  if (it == r.index.waits.end())
    it = r.index.waits.emplace(std::string(node), TextMap<std::set<std::size_t>>{}).first;
  it->second[w.wait_id].insert(position);
  if (w.on) file_target(r, *w.on, node, position, true);
}

// Entries are made on demand and erased when their last waiter goes, so `targets` only names nodes
// that someone waits on; removing an unfiled pair does nothing.
void file_target(Reducer& r, std::string_view target, std::string_view node,
                 std::size_t position, bool add) {
  auto& targets = r.index.targets;
  auto it = targets.find(target);
  if (add) {
    if (it == targets.end())
      it = targets.emplace(std::string(target), std::set<std::pair<std::string, std::size_t>>{})
               .first;
    it->second.emplace(std::string(node), position);
  } else if (it != targets.end()) {
    it->second.erase({std::string(node), position});
    if (it->second.empty()) targets.erase(it);
  }
}

// With `all` false, spawn waits are skipped: they end when close_spawns closes their request.
void end_waits_on(Reducer& r, std::string_view target, std::string_view ts, bool all) {
  auto it = r.index.targets.find(target);
  if (it == r.index.targets.end()) return;
  // A copy: ending a wait takes it out of the set being walked.
  const auto waiting = it->second;
  for (const auto& [node, position] : waiting) {
    // The node is looked up again on each pass because end_wait changes the index being read.
    if (!all && node_at(r, node).waits.at(position).spawn) continue;
    end_wait(r, node, position, ts);
  }
}

// Every filed request must have a call entry whose spawn position is in range; anything else is a
// corrupt state and aborts. The pointer points into the requester's spawns and holds only until
// that list grows.
std::pair<std::string, const Spawn*> indexed_spawn(const Reducer& r, const Triple& request) {
  const auto& [requested_at, node, call_id] = request;
  std::optional<Call> call = r.index.call(node, call_id);
  const Node* n = r.find(node);
  if (!call || n == nullptr || call->spawn >= n->spawns.size()) {
    std::fputs(fmt::format("kestrune: internal error: no request {} of {}\n", call_id, node).c_str(),
               stderr);
    std::abort();
  }
  return {node, &n->spawns[call->spawn]};
}

// For example, texts two seconds apart give true, 2.001 s apart give false, and any text that
// doesn't parse gives false.
bool near(std::string_view a, std::string_view b) {
  auto ta = clock::parse(a), tb = clock::parse(b);
  if (!ta || !tb) return false;
  auto gap = *ta >= *tb ? *ta - *tb : *tb - *ta;
  return gap <= std::chrono::seconds(2);
}

// The stopped flag is used up here: it makes this round end children as canceled and is reset,
// even when there turns out to be nothing open to close.
void close_spawns(Reducer& r, std::string_view node, std::string_view ts) {
  State end = State::Completed;
  if (Node* n = find(r, node); n && n->stopped) {
    n->stopped = false;
    end = State::Canceled;
  }
  auto it = r.index.open.find(node);
  if (it == r.index.open.end()) return;
  // A copy: file_spawn takes each returned spawn out of this set and may erase it.
  const std::set<std::size_t> positions = it->second;
  // The id is copied because `node` may view a key that file_spawn erases.
  const std::string id(node);
  for (std::size_t position : positions) {
    Spawn& s = node_at(r, id).spawns.at(position);
    s.returned = true;
    // Only live foreground agent children end with their request; background agents and started
    // sessions keep running.
    if (s.kind == SpawnKind::Agent && !s.background && s.child) {
      if (Node* child = find(r, *s.child); child && is_live(child->state)) {
        child->state = end;
        child->ended_at = std::string(ts);
      }
    }
    std::optional<Call> call = r.index.call(id, s.call_id);
    file_spawn(r, id, position);
    // The request's own wait ends with it, which is the path that closes spawn waits.
    if (call && call->wait) end_wait(r, id, *call->wait, ts);
  }
}

// A breadth-first walk from the session's children. Session nodes are neither canceled nor walked
// into, so linked sessions keep their own life; `visited` stops a child listed twice from being
// handled twice. Each agent reached is canceled when live and its open spawns closed; the
// session's own spawns are closed last.
void close_subtree(Reducer& r, std::string_view session, std::string_view ts) {
  std::deque<std::string> queue;
  if (Node* s = find(r, session)) queue.assign(s->children.begin(), s->children.end());
  std::unordered_set<std::string> visited;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(id).second) continue;
    Node* n = find(r, id);
    if (n == nullptr || n->kind == NodeKind::Session) continue;
    if (is_live(n->state)) {
      n->state = State::Canceled;
      n->ended_at = std::string(ts);
    }
    queue.insert(queue.end(), n->children.begin(), n->children.end());
    close_spawns(r, id, ts);
  }
  close_spawns(r, session, ts);
}

// Ending a closed wait does nothing, so repeated ends are harmless; an open one is taken out of
// both `waits` and `targets`.
void end_wait(Reducer& r, std::string_view node, std::size_t position, std::string_view ts) {
  Wait& w = node_at(r, node).waits.at(position);
  if (!w.open) return;
  w.open = false;
  w.ended_at = std::string(ts);
  if (auto it = r.index.waits.find(node); it != r.index.waits.end()) {
    if (auto ids = it->second.find(w.wait_id); ids != it->second.end()) {
      ids->second.erase(position);
      if (ids->second.empty()) it->second.erase(ids);
    }
  }
  if (w.on) file_target(r, *w.on, node, position, false);
}

// Only open waits are filed in `targets`, so only they move between target entries; a closed wait
// just has its `on` field changed. For example, an open wait on A retargeted to B leaves
// targets[A] and joins targets[B].
void retarget_wait(Reducer& r, std::string_view node, std::size_t position,
                   std::optional<std::string_view> target) {
  Wait& w = node_at(r, node).waits.at(position);
  if (w.open) {
    if (w.on) file_target(r, *w.on, node, position, false);
    if (target) file_target(r, *target, node, position, true);
  }
  if (target)
    w.on = std::string(*target);
  else
    w.on.reset();
}

void end_waits_by_id(Reducer& r, std::string_view node, std::string_view wait_id,
                     std::string_view ts) {
  auto it = r.index.waits.find(node);
  if (it == r.index.waits.end()) return;
  auto ids = it->second.find(wait_id);
  if (ids == it->second.end()) return;
  // A copy: end_wait erases each position from this set and may erase the set.
  const std::set<std::size_t> positions = ids->second;
  for (std::size_t position : positions) end_wait(r, node, position, ts);
}

// A copy, in set order (oldest requested_at text, then node, then call_id), so callers can attach
// children, which edits `pending`, while walking it.
std::vector<Triple> pending_for(const Reducer& r, std::string_view root, unsigned cls) {
  auto it = r.index.pending.find({std::string(root), cls});
  if (it == r.index.pending.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// ---- Linking nodes to what started them ----------------------------------

void attach_child(Reducer& r, std::string_view requester_id, std::string_view call_id,
                  std::string_view child_id) {
  // Refuses when the child is the requester or lies above it, since moving it under the requester
  // would close a cycle.
  if (is_ancestor(r, requester_id, child_id)) return;
  const std::optional<Call> found = r.index.call(requester_id, call_id);
  if (!found) return;
  // Copies: the views may point into fields that change below.
  const std::string requester(requester_id), call(call_id), child(child_id);
  const std::size_t position = found->spawn;
  const std::optional<std::size_t> wait = found->wait;

  // When this request already named another node, that node loses its claim and, after the link,
  // is offered to another pending agent request.
  std::optional<std::string> displaced;
  if (const Text& before = node_at(r, requester).spawns.at(position).child;
      before && *before != child) {
    if (Node* p = find(r, *before)) {
      p->spawned_by.reset();
      p->requested_by.reset();
    }
    displaced = *before;
  }

  {
    Node& c = node_at(r, child);
    // The child is claimed by another request: every earlier request that still names it is
    // released, refiled (back into `pending` when it qualifies) and its wait left without a
    // target.
    if (c.spawned_by && !(*c.spawned_by == call && c.requested_by == requester)) {
      const std::string earlier = *c.spawned_by;
      std::vector<std::string> candidates;
      // The recorded requester when there is one, else every node that made a request with the
      // earlier call_id.
      if (c.requested_by)
        candidates.push_back(*c.requested_by);
      else if (auto it = r.requesters.find(earlier); it != r.requesters.end())
        candidates = it->second;
      for (const std::string& other : candidates) {
        std::optional<Call> claim = r.index.call(other, earlier);
        if (!claim) continue;
        Spawn& s = node_at(r, other).spawns.at(claim->spawn);
        if (s.child != child) continue;
        s.child.reset();
        file_spawn(r, other, claim->spawn);
        if (claim->wait) retarget_wait(r, other, *claim->wait, std::nullopt);
      }
    }
  }

  Spawn& spawn = node_at(r, requester).spawns.at(position);
  spawn.child = child;
  file_spawn(r, requester, position);
  if (wait) retarget_wait(r, requester, *wait, child);

  // Looked up afresh after the releases and refiling above.
  const Spawn& s = node_at(r, requester).spawns.at(position);
  Node& c = node_at(r, child);
  c.spawned_by = call;
  c.requested_by = requester;
  // The request's purpose replaces the child's only when set, its agent_type only fills a missing
  // one, and its background flag always wins.
  if (s.purpose) c.purpose = s.purpose;
  if (!c.agent_type) c.agent_type = s.agent_type;
  c.background = s.background;
  // The move is stamped with the child's own last event time, copied because set_parent is handed
  // the child itself.
  const std::string since = c.last_event_at;
  set_parent(r, child, requester, std::nullopt, since);

  if (displaced) {
    // Re-paired only if nothing claimed the displaced node meanwhile.
    if (Node* p = find(r, *displaced); p && !p->spawned_by) pair_agent(r, *displaced);
  }
}

// Among pending agent requests of the agent's root, in set order: first one of the agent's own
// type, else first untyped one, else the sole request whatever its type. For example, one request
// typed "x" and an agent typed "y" still pair; two typed requests and an untyped agent don't.
void pair_agent(Reducer& r, std::string_view agent) {
  const std::string id(agent);
  const Text type = node_at(r, id).agent_type;
  // A local copy, so `chosen` stays valid while attach_child edits `pending`.
  std::vector<Triple> candidates = pending_for(r, root_of(id), 0);
  const Triple* chosen = nullptr;
  if (type) {
    for (const Triple& t : candidates)
      if (indexed_spawn(r, t).second->agent_type == type) {
        chosen = &t;
        break;
      }
  }
  if (!chosen) {
    for (const Triple& t : candidates)
      if (!indexed_spawn(r, t).second->agent_type) {
        chosen = &t;
        break;
      }
  }
  if (!chosen && candidates.size() == 1) chosen = &candidates.front();
  if (!chosen) return;
  attach_child(r, std::get<1>(*chosen), std::get<2>(*chosen), id);
}

namespace {

/// The program that starts a session of `provider`, for the providers whose
/// program is fixed.
std::optional<std::string_view> program_of(std::string_view provider) {
  // Providers not listed have no fixed program, and request_fits makes no program check for them.
  if (provider == "claude-code") return "claude";
  if (provider == "codex") return "codex";
  if (provider == "cursor") return "cursor-agent";
  return std::nullopt;
}

// Only agent types in this list are compared with a session's program; any other type is never
// checked this way.
bool known_program(std::string_view name) {
  constexpr std::array<std::string_view, 10> programs = {
      "amp", "qwen", "codex", "aider", "goose", "claude", "gemini", "copilot", "opencode",
      "cursor-agent"};
  return std::find(programs.begin(), programs.end(), name) != programs.end();
}

/// Whether `later` is 0 to 600 seconds after `earlier`, both being times.
bool within_background_window(std::string_view earlier, std::string_view later) {
  auto a = clock::parse(earlier), b = clock::parse(later);
  if (!a || !b) return false;
  return *b >= *a && *b - *a <= max_background_age;
}

/// One session request that fits a starting session, with its sort key.
struct Candidate {
  // Background requests over 60 s old at the start rank second.
  bool second_rank = false;
  std::string requested_at, node, call_id;
  Text agent_type;

  // Sorted first-rank before second-rank, then by requested_at text, requester, call_id and type.
  auto key() const { return std::tie(second_rank, requested_at, node, call_id, agent_type); }
};

// Foreground requests (class 1) then background ones (class 2). For example, a background request
// at 10:00:00 and a start at 10:01:30 are 90 s apart, so it ranks second; a time that doesn't
// parse keeps first rank.
std::vector<Candidate> matching_requests(const Reducer& r, std::string_view root,
                                         std::string_view start, const Node& session) {
  std::vector<Candidate> out;
  auto start_time = clock::parse(start);
  for (unsigned cls : {1u, 2u}) {
    for (const Triple& t : pending_for(r, root, cls)) {
      const Spawn* s = indexed_spawn(r, t).second;
      if (!request_fits(start, session, *s)) continue;
      bool second = false;
      if (s->background) {
        auto asked = clock::parse(s->requested_at);
        second = asked && start_time && *start_time - *asked > std::chrono::seconds(60);
      }
      out.push_back(Candidate{second, std::get<0>(t), std::get<1>(t), std::get<2>(t),
                              s->agent_type});
    }
  }
  return out;
}

}  // namespace

bool request_fits(std::string_view start, const Node& session, const Spawn& spawn) {
  // The times are compared as text: a request later than the start never fits.
  if (spawn.requested_at > start) return false;
  if (spawn.background && !within_background_window(spawn.requested_at, start)) return false;
  if (spawn.agent_type) {
    auto program = program_of(session.provider);
    // For example, a request typed "codex" doesn't fit a "claude-code" session, whose program is
    // "claude".
    if (program && known_program(*spawn.agent_type) && *spawn.agent_type != *program)
      return false;
  }
  bool is_run = session.provider == "run";
  // An explicit run flag must agree with whether the session's provider is "run"; without it,
  // other sessions always fit and run sessions fit only a typed request whose type
  // provider_matches accepts.
  if (spawn.run) return *spawn.run == is_run;
  if (!is_run) return true;
  return spawn.agent_type && provider_matches(session, *spawn.agent_type);
}

void pair_session(Reducer& r, std::string_view session, std::string_view start_ts) {
  const std::string id(session), start(start_ts);
  const Node& n = node_at(r, id);
  // Top-level sessions have no parent root to search.
  if (!n.parent) return;
  const std::string root(root_of(*n.parent));

  // Background session requests too old for any session starting now are
  // dropped for good.
  if (auto it = r.index.pending.find({root, 2}); it != r.index.pending.end()) {
    auto& requests = it->second;
    while (!requests.empty()) {
      const std::string& asked = std::get<0>(*requests.begin());
      if (asked > start || within_background_window(asked, start)) break;
      requests.erase(requests.begin());
    }
    if (requests.empty()) r.index.pending.erase(it);
  }

  std::vector<Candidate> candidates = matching_requests(r, root, start, n);
  if (candidates.empty()) return;
  // Stable sort by rank and age, then the first candidate whose type matches the session's
  // provider is preferred over the plain first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); });
  const Candidate* chosen = &candidates.front();
  for (const Candidate& c : candidates)
    if (c.agent_type && provider_matches(n, *c.agent_type)) {
      chosen = &c;
      break;
    }
  const std::string requester = chosen->node, call = chosen->call_id;
  attach_child(r, requester, call, id);
}

void expect_session(Reducer& r, std::string_view requester, clock::Time request_time) {
  // Only when the request's time equals the latest unpaired start instant exactly.
  if (!r.unpaired_runs || r.unpaired_runs->time != request_time) return;
  const std::string root(root_of(requester));
  const std::string ts = r.unpaired_runs->ts;
  // Copies, because pair_session changes the state these come from.
  const std::vector<std::string> sessions = r.unpaired_runs->sessions;
  for (const std::string& id : sessions) {
    const Node* n = find(r, id);
    if (n && !n->spawned_by && n->parent && root_of(*n->parent) == root) pair_session(r, id, ts);
  }
  // Sessions that are gone or now claimed leave the unpaired list; the rest stay for later
  // requests.
  std::erase_if(r.unpaired_runs->sessions, [&](const std::string& id) {
    const Node* n = find(r, id);
    return !n || n->spawned_by;
  });
}

std::optional<Triple> titled_request(const std::set<Triple>& requests,
                                     std::string_view started_at, std::string_view session) {
  for (const Triple& t : requests) {
    // The set runs by requested_at text, so the first request later than the start ends the
    // search; requests from the session's own root are skipped.
    if (std::get<0>(t) > started_at) return std::nullopt;
    if (root_of(std::get<1>(t)) == session) continue;
    return t;
  }
  return std::nullopt;
}

void title_pairing(Reducer& r, std::string_view session) {
  const std::string id(session);
  const Node& n = node_at(r, id);
  // Only an unclaimed top-level session with a title and a start time is paired by title.
  if (n.kind != NodeKind::Session || n.parent || n.spawned_by || !n.title || !n.started_at)
    return;
  auto it = r.index.titled.find(*n.title);
  if (it == r.index.titled.end()) return;
  std::optional<Triple> request = titled_request(it->second, *n.started_at, id);
  if (!request) return;
  const auto& [asked, requester, call] = *request;
  attach_child(r, requester, call, id);
  Node& linked = node_at(r, id);
  // Marked only when the attach took; attach_child may have refused it.
  if (linked.spawned_by == call) linked.link = "suggested";
}

bool link_by_process(Reducer& r, std::string_view session,
                     const std::vector<std::string>& ancestors, std::string_view ts) {
  // Ancestor processes are tried in the given order, and the first one known to run a session
  // decides, even when the link is refused.
  for (const std::string& process : ancestors) {
    auto it = r.processes.find(process);
    if (it == r.processes.end()) continue;
    const std::string owner = it->second;
    // Refused when the owner is the session or lies below it, as the move would make a cycle.
    if (owner == session || is_ancestor(r, owner, session)) return false;
    const std::string id(session);
    set_parent(r, id, owner, std::nullopt, ts);
    node_at(r, id).link = "process";
    return true;
  }
  return false;
}

// ---- Blocked nodes -------------------------------------------------------

std::vector<std::pair<std::string, Blocked>> blocked_nodes(
    const NodeMap& nodes, const std::unordered_set<std::string_view>& finished) {
  std::vector<std::pair<std::string, Blocked>> out;
  // A wait holds a node up while it is open and its target is unknown or not finished.
  auto blocking = [&](const Wait& w) { return w.open && (!w.on || !finished.contains(*w.on)); };
  for (const auto& [id, n] : nodes) {
    if (!is_live(n.state) || n.waits.empty()) continue;
    Blocked b;
    bool any = false;
    for (const Wait& w : n.waits) {
      if (!blocking(w)) continue;
      any = true;
      // Waits with a target name it in `on`; waits still waiting for a started node only count in
      // `starting`.
      if (w.on)
        b.on.push_back(*w.on);
      else
        ++b.starting;
    }
    if (!any) continue;

    // Breadth-first from the targets, through their children and the open unfinished targets of
    // live nodes reached. Reaching the node itself marks a cycle and isn't expanded; `visited`
    // stops repeats, and ids with no node are passed over.
    std::deque<std::string_view> queue(b.on.begin(), b.on.end());
    std::unordered_set<std::string_view> visited;
    std::vector<const Node*> reached;
    while (!queue.empty()) {
      std::string_view next = queue.front();
      queue.pop_front();
      if (next == id) {
        b.cycle = true;
        continue;
      }
      if (!visited.insert(next).second) continue;
      auto it = nodes.find(next);
      if (it == nodes.end()) continue;
      const Node& m = it->second;
      reached.push_back(&m);
      queue.insert(queue.end(), m.children.begin(), m.children.end());
      if (is_live(m.state))
        for (const Wait& w : m.waits)
          if (w.open && w.on && !finished.contains(*w.on)) queue.push_back(*w.on);
    }
    // Live nodes reached are counted, and the unfinished tasks of every node reached, finished or
    // not; for example, a finished node with two pending tasks adds 0 nodes and 2 open tasks.
    for (const Node* m : reached) {
      if (is_live(m->state)) ++b.nodes;
      b.open_tasks += static_cast<std::uint64_t>(
          std::count_if(m->tasks.begin(), m->tasks.end(), [](const Task& t) {
            return t.status != event::TaskStatus::Completed;
          }));
    }
    // Appended in map order, which is byte order of the ids.
    out.emplace_back(id, std::move(b));
  }
  return out;
}

}  // namespace reducer
