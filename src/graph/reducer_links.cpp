// The fold's bookkeeping of spawn requests and waits, the rules that link a
// node to the request or session that started it, and the walk that finds
// blocked nodes and deadlocks.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "graph/reducer.hpp"
#include "graph/reducer_internal.hpp"

namespace reducer {

using event::SpawnKind;
using event::State;

namespace {


RequestClass request_class(const Spawn& s) {
  if (s.kind == SpawnKind::Agent) return RequestClass::Agent;
  return s.background ? RequestClass::BackgroundSession : RequestClass::ForegroundSession;
}

constexpr auto max_background_age = std::chrono::seconds(600);

}  // namespace

std::optional<Call> Index::call(std::string_view node, std::string_view call_id) const {
  auto it = calls.find(node);
  if (it == calls.end()) return std::nullopt;
  auto c = it->second.find(call_id);
  if (c == it->second.end()) return std::nullopt;
  return c->second;
}

// ---- Spawn requests and waits --------------------------------------------

void file_spawn(Reducer& r, std::string_view node, std::size_t position) {
  file_spawn(r, r.at(node), position);
}

namespace {

/// Puts the request (`key` as views) into `requests` unless it is there.
void file_request(Requests& requests, const RequestKey& key) {
  auto at = requests.lower_bound(key);
  if (at == requests.end() || *at != key)
    requests.emplace_hint(at, std::get<0>(key), std::get<1>(key), std::get<2>(key));
}

/// Takes the request out of the set under `it` in `map`, and the set out of
/// the map once it is empty.
template <typename Map>
void unfile_request(Map& map, typename Map::iterator it, const RequestKey& key) {
  if (auto at = it->second.find(key); at != it->second.end()) it->second.erase(at);
  if (it->second.empty()) map.erase(it);
}

}  // namespace

void file_spawn(Reducer& r, const Node& n, std::size_t position) {
  const Spawn& s = n.spawns.at(position);
  const std::string& node = n.id;
  const RequestKey key{s.requested_at, node, s.call_id};
  Index& ix = r.index;
  if (s.title) {
    auto it = ix.titled.find(*s.title);
    if (!s.child) {
      if (it == ix.titled.end()) it = ix.titled.try_emplace(*s.title).first;
      file_request(it->second, key);
    } else if (it != ix.titled.end()) {
      unfile_request(ix.titled, it, key);
    }
    return;
  }
  bool pending = !s.child && (!s.returned || (s.kind == SpawnKind::Session && s.background));
  bool open = !s.background && !s.returned;
  const std::pair<std::string_view, RequestClass> slot{root_of(node), request_class(s)};
  auto it = ix.pending.find(slot);
  if (pending) {
    if (it == ix.pending.end())
      it = ix.pending.try_emplace(std::pair(std::string(slot.first), slot.second)).first;
    file_request(it->second, key);
  } else if (it != ix.pending.end()) {
    unfile_request(ix.pending, it, key);
  }
  if (open) {
    auto it = ix.open.find(node);
    if (it == ix.open.end()) it = ix.open.emplace(node, std::set<std::size_t>{}).first;
    it->second.insert(position);
  } else if (auto it = ix.open.find(node); it != ix.open.end()) {
    it->second.erase(position);
    if (it->second.empty()) ix.open.erase(it);
  }
}

std::size_t open_spawn_wait(Node& n, std::string_view call_id, const Text& purpose,
                            std::string_view ts) {
  n.waits.push_back(
      Wait{std::string(call_id), std::nullopt, purpose, true, true, std::string(ts), std::nullopt});
  return n.waits.size() - 1;
}

void register_wait(Reducer& r, const Node& n, std::size_t position) {
  const Wait& w = n.waits.at(position);
  const std::string& node = n.id;
  auto it = r.index.waits.find(node);
  if (it == r.index.waits.end()) it = r.index.waits.try_emplace(node).first;
  auto ids = it->second.find(w.wait_id);
  if (ids == it->second.end()) ids = it->second.try_emplace(w.wait_id).first;
  ids->second.insert(position);
  if (w.on) file_target(r, *w.on, node, position, true);
}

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

void end_waits_on(Reducer& r, std::string_view target, std::string_view ts, bool all) {
  auto it = r.index.targets.find(target);
  if (it == r.index.targets.end()) return;
  // A copy: ending a wait takes it out of the set being walked.
  std::vector<std::pair<Node*, std::size_t>> waiting;
  waiting.reserve(it->second.size());
  for (const auto& [node, position] : it->second) waiting.emplace_back(&r.at(node), position);
  for (const auto& [n, position] : waiting) {
    if (!all && n->waits.at(position).spawn) continue;
    end_wait(r, *n, position, ts);
  }
}

std::pair<std::string_view, const Spawn*> indexed_spawn(const Reducer& r,
                                                       const FiledRequest& request) {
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

bool near(std::string_view a, std::string_view b) {
  auto ta = clock::parse(a), tb = clock::parse(b);
  if (!ta || !tb) return false;
  auto gap = *ta >= *tb ? *ta - *tb : *tb - *ta;
  return gap <= std::chrono::seconds(2);
}

void close_spawns(Reducer& r, Node& n, std::string_view ts) {
  State end = State::Completed;
  if (n.stopped) {
    n.stopped = false;
    end = State::Canceled;
  }
  const std::string& id = n.id;
  auto it = r.index.open.find(id);
  if (it == r.index.open.end()) return;
  // A copy: filing a closed spawn takes it out of the set.
  const std::vector<std::size_t> positions(it->second.begin(), it->second.end());
  const auto calls = r.index.calls.find(id);
  for (std::size_t position : positions) {
    Spawn& s = n.spawns.at(position);
    s.returned = true;
    if (s.kind == SpawnKind::Agent && !s.background && s.child) {
      if (Node* child = r.find(*s.child); child && is_live(child->state)) {
        child->state = end;
        child->ended_at = ts;
      }
    }
    std::optional<std::size_t> wait;
    if (calls != r.index.calls.end()) {
      if (auto c = calls->second.find(s.call_id); c != calls->second.end()) wait = c->second.wait;
    }
    file_spawn(r, n, position);
    if (wait) end_wait(r, n, *wait, ts);
  }
}

void close_subtree(Reducer& r, std::string_view session, std::string_view ts) {
  std::deque<std::string> queue;
  if (Node* s = r.find(session)) queue.assign(s->children.begin(), s->children.end());
  std::unordered_set<std::string> visited;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(id).second) continue;
    Node* n = r.find(id);
    if (n == nullptr || n->kind == NodeKind::Session) continue;
    if (is_live(n->state)) {
      n->state = State::Canceled;
      n->ended_at = std::string(ts);
    }
    queue.insert(queue.end(), n->children.begin(), n->children.end());
    close_spawns(r, *n, ts);
  }
  if (Node* s = r.find(session)) close_spawns(r, *s, ts);
}

void end_wait(Reducer& r, Node& n, std::size_t position, std::string_view ts) {
  Wait& w = n.waits.at(position);
  const std::string& node = n.id;
  if (!w.open) return;
  w.open = false;
  w.ended_at = ts;
  if (auto it = r.index.waits.find(node); it != r.index.waits.end()) {
    if (auto ids = it->second.find(w.wait_id); ids != it->second.end()) {
      ids->second.erase(position);
      if (ids->second.empty()) it->second.erase(ids);
    }
  }
  if (w.on) file_target(r, *w.on, node, position, false);
}

void retarget_wait(Reducer& r, Node& n, std::size_t position,
                   std::optional<std::string_view> target) {
  Wait& w = n.waits.at(position);
  if (w.open) {
    if (w.on) file_target(r, *w.on, n.id, position, false);
    if (target) file_target(r, *target, n.id, position, true);
  }
  if (target)
    w.on = *target;
  else
    w.on.reset();
}

void end_waits_by_id(Reducer& r, Node& node, std::string_view wait_id, std::string_view ts) {
  auto it = r.index.waits.find(node.id);
  if (it == r.index.waits.end()) return;
  auto ids = it->second.find(wait_id);
  if (ids == it->second.end()) return;
  // A copy: ending a wait takes it out of the set.
  const std::vector<std::size_t> positions(ids->second.begin(), ids->second.end());
  for (std::size_t position : positions) end_wait(r, node, position, ts);
}

std::vector<FiledRequest> pending_for(const Reducer& r, std::string_view root,
                                      RequestClass cls) {
  auto it = r.index.pending.find(std::pair(root, cls));
  if (it == r.index.pending.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// ---- Linking nodes to what started them ----------------------------------

void attach_child(Reducer& r, std::string_view requester_id, std::string_view call_id,
                  std::string_view child_id) {
  if (is_ancestor(r, requester_id, child_id)) return;
  const std::optional<Call> found = r.index.call(requester_id, call_id);
  if (!found) return;
  // The views may point into fields that change below (a filed request, a
  // spawn's child): from here on the ids are the nodes' own, which never
  // change or move, and the call is a copy.
  Node& req = r.at(requester_id);
  const std::string call(call_id);
  Node& c = r.at(child_id);
  const std::string& requester = req.id;
  const std::string& child = c.id;
  const std::size_t position = found->spawn;
  const std::optional<std::size_t> wait = found->wait;

  std::optional<std::string> displaced;
  if (const Text& before = req.spawns.at(position).child; before && *before != child) {
    if (Node* p = r.find(*before)) {
      p->spawned_by.reset();
      p->requested_by.reset();
    }
    displaced = *before;
  }

  if (c.spawned_by && !(*c.spawned_by == call && c.requested_by == requester)) {
    const std::string earlier = *c.spawned_by;
    std::vector<std::string> candidates;
    if (c.requested_by)
      candidates.push_back(*c.requested_by);
    else if (auto it = r.requesters.find(earlier); it != r.requesters.end())
      candidates = it->second;
    for (const std::string& other : candidates) {
      std::optional<Call> claim = r.index.call(other, earlier);
      if (!claim) continue;
      Node& o = r.at(other);
      Spawn& s = o.spawns.at(claim->spawn);
      if (s.child != child) continue;
      s.child.reset();
      file_spawn(r, o, claim->spawn);
      if (claim->wait) retarget_wait(r, o, *claim->wait, std::nullopt);
    }
  }

  Spawn& spawn = req.spawns.at(position);
  spawn.child = child;
  file_spawn(r, req, position);
  if (wait) retarget_wait(r, req, *wait, child);

  const Spawn& s = req.spawns.at(position);
  c.spawned_by = call;
  c.requested_by = requester;
  if (s.purpose) c.purpose = s.purpose;
  if (!c.agent_type) c.agent_type = s.agent_type;
  c.background = s.background;
  set_parent(r, c, requester, std::nullopt, c.last_event_at);

  if (displaced) {
    if (Node* p = r.find(*displaced); p && !p->spawned_by) pair_agent(r, *displaced);
  }
}

void pair_agent(Reducer& r, std::string_view agent) {
  const Node& a = r.at(agent);
  const Text& type = a.agent_type;
  auto filed = r.index.pending.find(std::pair(root_of(a.id), RequestClass::Agent));
  if (filed == r.index.pending.end()) return;
  // Read in place: nothing changes the requests until one is chosen.
  const Requests& candidates = filed->second;
  const FiledRequest* chosen = nullptr;
  if (type) {
    for (const FiledRequest& t : candidates)
      if (indexed_spawn(r, t).second->agent_type == type) {
        chosen = &t;
        break;
      }
  }
  if (!chosen) {
    for (const FiledRequest& t : candidates)
      if (!indexed_spawn(r, t).second->agent_type) {
        chosen = &t;
        break;
      }
  }
  if (!chosen && candidates.size() == 1) chosen = &*candidates.begin();
  if (!chosen) return;
  // attach_child copies what it keeps of the request before taking it out
  // of the set.
  attach_child(r, std::get<1>(*chosen), std::get<2>(*chosen), a.id);
}

namespace {

/// The program that starts a session of `provider`, for the providers whose
/// program is fixed.
std::optional<std::string_view> program_of(std::string_view provider) {
  const agents::Agent* agent = agents::find(provider);
  if (agent == nullptr || agent->program.empty()) return std::nullopt;
  return agent->program;
}

bool known_program(std::string_view name) {
  return std::ranges::find(agents::programs, name) != agents::programs.end();
}

/// Whether `later` is 0 to 600 seconds after `earlier`, both being times.
bool within_background_window(std::string_view earlier, std::string_view later) {
  auto a = clock::parse(earlier), b = clock::parse(later);
  if (!a || !b) return false;
  return *b >= *a && *b - *a <= max_background_age;
}

/// One session request that fits a starting session, with its sort key.
struct Candidate {
  bool second_rank = false;
  std::string requested_at, node, call_id;
  Text agent_type;

  auto key() const { return std::tie(second_rank, requested_at, node, call_id, agent_type); }
};

std::vector<Candidate> matching_requests(const Reducer& r, std::string_view root,
                                         std::string_view start, const Node& session) {
  std::vector<Candidate> out;
  auto start_time = clock::parse(start);
  for (RequestClass cls : {RequestClass::ForegroundSession, RequestClass::BackgroundSession}) {
    for (const FiledRequest& t : pending_for(r, root, cls)) {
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
  if (spawn.requested_at > start) return false;
  if (spawn.background && !within_background_window(spawn.requested_at, start)) return false;
  if (spawn.agent_type) {
    auto program = program_of(session.provider);
    if (program && known_program(*spawn.agent_type) && *spawn.agent_type != *program)
      return false;
  }
  bool is_run = session.provider == "run";
  if (spawn.run) return *spawn.run == is_run;
  if (!is_run) return true;
  return spawn.agent_type && provider_matches(session, *spawn.agent_type);
}

void pair_session(Reducer& r, std::string_view session, std::string_view start_ts) {
  const std::string id(session), start(start_ts);
  const Node& n = r.at(id);
  if (!n.parent) return;
  const std::string root(root_of(*n.parent));

  // Background session requests too old for any session starting now are
  // dropped for good.
  if (auto it = r.index.pending.find(std::pair(root, RequestClass::BackgroundSession));
      it != r.index.pending.end()) {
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
  if (!r.unpaired_runs || r.unpaired_runs->time != request_time) return;
  const std::string root(root_of(requester));
  const std::string ts = r.unpaired_runs->ts;
  const std::vector<std::string> sessions = r.unpaired_runs->sessions;
  for (const std::string& id : sessions) {
    const Node* n = r.find(id);
    if (n && !n->spawned_by && n->parent && root_of(*n->parent) == root) pair_session(r, id, ts);
  }
  std::erase_if(r.unpaired_runs->sessions, [&](const std::string& id) {
    const Node* n = r.find(id);
    return !n || n->spawned_by;
  });
}

std::optional<FiledRequest> titled_request(const Requests& requests,
                                     std::string_view started_at, std::string_view session) {
  for (const FiledRequest& t : requests) {
    if (std::get<0>(t) > started_at) return std::nullopt;
    if (root_of(std::get<1>(t)) == session) continue;
    return t;
  }
  return std::nullopt;
}

void title_pairing(Reducer& r, std::string_view session) {
  const std::string id(session);
  const Node& n = r.at(id);
  if (n.kind != NodeKind::Session || n.parent || n.spawned_by || !n.title || !n.started_at)
    return;
  auto it = r.index.titled.find(*n.title);
  if (it == r.index.titled.end()) return;
  std::optional<FiledRequest> request = titled_request(it->second, *n.started_at, id);
  if (!request) return;
  const auto& [asked, requester, call] = *request;
  attach_child(r, requester, call, id);
  Node& linked = r.at(id);
  if (linked.spawned_by == call) linked.link = "suggested";
}

bool link_by_process(Reducer& r, std::string_view session,
                     const std::vector<std::string>& ancestors, std::string_view ts) {
  for (const std::string& process : ancestors) {
    auto it = r.processes.find(process);
    if (it == r.processes.end()) continue;
    const std::string owner = it->second;
    if (owner == session || is_ancestor(r, owner, session)) return false;
    const std::string id(session);
    set_parent(r, id, owner, std::nullopt, ts);
    r.at(id).link = "process";
    return true;
  }
  return false;
}

// ---- Blocked nodes -------------------------------------------------------
//
// What stands before a blocked node N is everything that a walk from the
// targets of N's blocking waits reaches, following every node's children and
// every live node's open waits on unfinished nodes, without going through N;
// N's waits form a deadlock when the walk comes back to N.
//
// Walking that graph once per blocked node costs the number of blocked nodes
// times the part of the graph they reach: quadratic for a chain of sessions
// each waiting on the next. Instead the graph is built once and cut into its
// strongly connected parts (Tarjan), which gives every deadlock at once: N's
// walk comes back to N exactly when one of its targets lies in N's own part.
// The counts come from the parts' acyclic graph, where a part is "closed"
// when everything below it hangs from it alone (each part it reaches has a
// single part above it). A walk that meets a closed part takes its totals,
// computed once bottom-up, instead of going in, so chains, stars and trees
// of waits cost a step or two per blocked node. A deadlocked node's walk must
// leave the node itself out, which can change what the rest of its part
// reaches; when none of the node's children is in its part, every path from
// it to another member can start with one of its waits, so the walk meets
// every other member, and only what hangs from the node alone is taken off
// the part's totals. What is left to walk node by node or part by part is
// what two walks can enter by different ways, and deadlocked nodes with a
// child in their own part, each walking its own part.

namespace {

constexpr std::uint32_t no_number = UINT32_MAX;

std::uint64_t open_task_count(const Node& n) {
  return static_cast<std::uint64_t>(std::count_if(
      n.tasks.begin(), n.tasks.end(),
      [](const Task& t) { return t.status != event::TaskStatus::Completed; }));
}

/// Live nodes and open tasks, summed over a set of nodes.
struct Load {
  std::uint64_t live = 0;
  std::uint64_t tasks = 0;
  Load& operator+=(const Load& o) {
    live += o.live;
    tasks += o.tasks;
    return *this;
  }
};

/// The nodes reachable from the blocked nodes' targets, numbered, with their
/// edges, strongly connected parts and the parts' acyclic graph.
class WaitGraph {
 public:
  WaitGraph(const NodeMap& nodes, const std::unordered_set<std::string_view>& finished)
      : nodes_(nodes), finished_(finished) {}

  /// The number of the node `id` (adding it and, later, what it reaches),
  /// or no_number when no node has that id.
  std::uint32_t intern(std::string_view id) {
    auto [it, fresh] = number_.try_emplace(id, no_number);
    if (fresh) {
      auto n = nodes_.find(id);
      if (n != nodes_.end()) {
        it->second = static_cast<std::uint32_t>(at_.size());
        at_.push_back(&n->second);
      }
    }
    return it->second;
  }

  /// Adds everything reachable from the nodes interned so far, then cuts the
  /// graph into its parts and sums what hangs below the closed ones.
  void build() {
    offsets_.push_back(0);
    for (std::uint32_t v = 0; v < at_.size(); ++v) {
      const Node& n = *at_[v];
      for (const std::string& child : n.children)
        if (std::uint32_t w = intern(child); w != no_number) edges_.push_back(w);
      child_ends_.push_back(static_cast<std::uint32_t>(edges_.size()));
      if (is_live(n.state))
        for (const Wait& w : n.waits)
          if (w.open && w.on && !finished_.contains(*w.on))
            if (std::uint32_t t = intern(*w.on); t != no_number) edges_.push_back(t);
      offsets_.push_back(static_cast<std::uint32_t>(edges_.size()));
    }
    strong_parts();
    part_graph();
  }

  /// The record's counts and cycle flag for the blocked node `id`, whose
  /// record already holds on and starting.
  void walk(std::string_view id, Blocked& b) {
    auto self_it = number_.find(id);
    const std::uint32_t self = self_it == number_.end() ? no_number : self_it->second;
    const std::uint32_t home = self == no_number ? no_number : part_[self];

    b.cycle = false;
    for (const std::string& t : b.on) {
      std::uint32_t v = number_of(t);
      if (t == id || (v != no_number && home != no_number && part_[v] == home)) b.cycle = true;
    }
    if (b.cycle && home != no_number && enters_by_waits(self) && knot_walk(self, b)) return;

    begin_walk();
    Load sum;
    // A deadlocked node's own part is walked node by node, leaving the node
    // out; what it leads to outside is walked part by part.
    auto visit_node = [&](std::uint32_t v) {
      if (v == self || node_seen_[v] == stamp_) return;
      node_seen_[v] = stamp_;
      sum += load_of(v);
      node_queue_.push_back(v);
    };
    for (const std::string& t : b.on) {
      std::uint32_t v = number_of(t);
      if (v == no_number) continue;
      if (b.cycle && part_[v] == home)
        visit_node(v);
      else
        visit_part(part_[v]);
    }
    for (std::size_t i = 0; i < node_queue_.size(); ++i) {
      std::uint32_t v = node_queue_[i];
      for (std::uint32_t e = offsets_[v]; e < offsets_[v + 1]; ++e) {
        std::uint32_t w = edges_[e];
        if (part_[w] == home)
          visit_node(w);
        else
          visit_part(part_[w]);
      }
    }
    sum += end_walk();
    b.nodes = sum.live;
    b.open_tasks = sum.tasks;
  }

 private:
  struct Shortcut {
    std::uint32_t tin, tout;
    Load load;
  };

  /// What a deadlocked part (a knot of waits) holds: its members' load and
  /// what they lead to outside it, and for each part outside that they lead
  /// to, how many members do.
  struct Knot {
    Load own, outside;
    std::unordered_map<std::uint32_t, std::uint32_t> sources;
  };

  std::uint32_t number_of(std::string_view id) const {
    auto it = number_.find(id);
    return it == number_.end() ? no_number : it->second;
  }

  Load load_of(std::uint32_t v) const {
    return Load{is_live(at_[v]->state) ? 1u : 0u, open_task_count(*at_[v])};
  }

  void begin_walk() {
    ++stamp_;
    if (stamp_ == 0) {  // wrapped: forget every mark
      std::fill(node_seen_.begin(), node_seen_.end(), 0);
      std::fill(part_seen_.begin(), part_seen_.end(), 0);
      stamp_ = 1;
    }
    walked_ = Load{};
    shortcuts_.clear();
    part_queue_.clear();
    node_queue_.clear();
  }

  void visit_part(std::uint32_t p) {
    if (part_seen_[p] == stamp_) return;
    part_seen_[p] = stamp_;
    if (closed_[p]) {
      shortcuts_.push_back({tin_[p], tout_[p], total_[p]});
    } else {
      walked_ += own_[p];
      part_queue_.push_back(p);
    }
  }

  /// Goes down from the parts visited so far; the load of every part met.
  Load end_walk() {
    for (std::size_t i = 0; i < part_queue_.size(); ++i) {
      std::uint32_t p = part_queue_[i];
      for (std::uint32_t e = part_offsets_[p]; e < part_offsets_[p + 1]; ++e)
        visit_part(part_edges_[e]);
    }
    // A closed part reached as a target may also hang below another closed
    // part the walk took whole: count only the outermost ones. Closed parts'
    // spans in the tree order nest or are apart.
    std::sort(shortcuts_.begin(), shortcuts_.end(),
              [](const Shortcut& a, const Shortcut& c) { return a.tin < c.tin; });
    Load sum = walked_;
    std::uint32_t covered_to = 0;
    bool any = false;
    for (const Shortcut& s : shortcuts_) {
      if (any && s.tin <= covered_to) continue;
      any = true;
      covered_to = s.tout;
      sum += s.load;
    }
    return sum;
  }

  /// Whether no child of the node `v` lies in its own part.
  bool enters_by_waits(std::uint32_t v) const {
    for (std::uint32_t e = offsets_[v]; e < child_ends_[v]; ++e)
      if (part_[edges_[e]] == part_[v]) return false;
    return true;
  }

  /// The counts of a deadlocked node that enters its part by its waits alone
  /// (enters_by_waits): its walk meets every other member and everything
  /// they lead to, so only what hangs from the node alone is left out. False
  /// when that can't be told without walking (what hangs from it alone is
  /// not closed, or holds one of its own targets).
  bool knot_walk(std::uint32_t self, Blocked& b) {
    const std::uint32_t home = part_[self];
    const Knot& knot = knot_of(home);
    begin_walk();
    std::vector<std::uint32_t>& starts = starts_;  // the parts of its targets outside
    starts.clear();
    for (const std::string& t : b.on) {
      std::uint32_t v = number_of(t);
      if (v != no_number && part_[v] != home) starts.push_back(part_[v]);
    }
    Load sum = knot.own;
    sum.live -= load_of(self).live;
    sum.tasks -= load_of(self).tasks;
    Load left_out;
    for (std::uint32_t e = offsets_[self]; e < offsets_[self + 1]; ++e) {
      const std::uint32_t q = part_[edges_[e]];
      if (q == home || part_seen_[q] == stamp_) continue;
      part_seen_[q] = stamp_;
      if (knot.sources.at(q) > 1) continue;  // another member leads there too
      if (std::find(starts.begin(), starts.end(), q) != starts.end()) continue;
      // Nothing below a closed part that only the knot leads to is a target
      // of the node: a target has the knot above it as well.
      if (into_[q] != 1 || !closed_[q]) return false;
      left_out += total_[q];
    }
    sum += knot.outside;
    sum.live -= left_out.live;
    sum.tasks -= left_out.tasks;
    b.nodes = sum.live;
    b.open_tasks = sum.tasks;
    return true;
  }

  const Knot& knot_of(std::uint32_t part) {
    auto [it, fresh] = knots_.try_emplace(part);
    Knot& knot = it->second;
    if (!fresh) return knot;
    for (std::uint32_t m = member_offsets_[part]; m < member_offsets_[part + 1]; ++m) {
      const std::uint32_t v = members_[m];
      knot.own += load_of(v);
      // Each member is in one part only, so its number marks its parts.
      for (std::uint32_t e = offsets_[v]; e < offsets_[v + 1]; ++e) {
        const std::uint32_t q = part_[edges_[e]];
        if (q == part || source_seen_[q] == v + 1) continue;
        source_seen_[q] = v + 1;
        ++knot.sources[q];
      }
    }
    begin_walk();
    for (const auto& [q, count] : knot.sources) visit_part(q);
    knot.outside = end_walk();
    return knot;
  }

  /// Tarjan's strongly connected parts, without recursion. Parts are
  /// numbered as they complete, so every part an edge leads to has a smaller
  /// number than the part it leaves.
  void strong_parts() {
    const std::size_t count = at_.size();
    std::vector<std::uint32_t> order(count, no_number), low(count);
    part_.assign(count, no_number);
    std::vector<std::uint32_t> stack;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (node, next edge)
    std::uint32_t counter = 0;
    parts_ = 0;
    for (std::uint32_t root = 0; root < count; ++root) {
      if (order[root] != no_number) continue;
      order[root] = low[root] = counter++;
      stack.push_back(root);
      calls.emplace_back(root, offsets_[root]);
      while (!calls.empty()) {
        const std::uint32_t v = calls.back().first;
        if (calls.back().second < offsets_[v + 1]) {
          const std::uint32_t w = edges_[calls.back().second++];
          if (order[w] == no_number) {
            order[w] = low[w] = counter++;
            stack.push_back(w);
            calls.emplace_back(w, offsets_[w]);
          } else if (part_[w] == no_number) {
            low[v] = std::min(low[v], order[w]);
          }
          continue;
        }
        if (low[v] == order[v]) {
          std::uint32_t w;
          do {
            w = stack.back();
            stack.pop_back();
            part_[w] = parts_;
          } while (w != v);
          ++parts_;
        }
        calls.pop_back();
        if (!calls.empty()) {
          std::uint32_t up = calls.back().first;
          low[up] = std::min(low[up], low[v]);
        }
      }
    }
  }

  /// The parts' acyclic graph, how many parts lead into each, which parts
  /// are closed with their totals, and the tree order of the parts that have
  /// a single part above them.
  void part_graph() {
    const std::size_t count = at_.size();
    member_offsets_.assign(parts_ + 1, 0);
    members_.resize(count);
    for (std::uint32_t v = 0; v < count; ++v) ++member_offsets_[part_[v] + 1];
    for (std::uint32_t p = 0; p < parts_; ++p) member_offsets_[p + 1] += member_offsets_[p];
    {
      std::vector<std::uint32_t> fill(member_offsets_.begin(), member_offsets_.end() - 1);
      for (std::uint32_t v = 0; v < count; ++v) members_[fill[part_[v]]++] = v;
    }

    own_.assign(parts_, Load{});
    into_.assign(parts_, 0);
    std::vector<std::uint32_t> mark(parts_, no_number);
    part_offsets_.assign(1, 0);
    for (std::uint32_t p = 0; p < parts_; ++p) {
      for (std::uint32_t m = member_offsets_[p]; m < member_offsets_[p + 1]; ++m) {
        std::uint32_t v = members_[m];
        own_[p] += load_of(v);
        for (std::uint32_t e = offsets_[v]; e < offsets_[v + 1]; ++e) {
          std::uint32_t q = part_[edges_[e]];
          if (q == p || mark[q] == p) continue;
          mark[q] = p;
          part_edges_.push_back(q);
          ++into_[q];
        }
      }
      part_offsets_.push_back(static_cast<std::uint32_t>(part_edges_.size()));
    }

    // Lower parts first, so each part's successors are settled before it.
    closed_.assign(parts_, false);
    total_.assign(parts_, Load{});
    for (std::uint32_t p = 0; p < parts_; ++p) {
      bool closed = true;
      Load total = own_[p];
      for (std::uint32_t e = part_offsets_[p]; e < part_offsets_[p + 1]; ++e) {
        std::uint32_t q = part_edges_[e];
        closed = closed && into_[q] == 1 && closed_[q];
        total += total_[q];
      }
      closed_[p] = closed;
      if (closed) total_[p] = total;
    }

    // The forest in which a part with exactly one part above it hangs under
    // that part; every part below a closed part hangs in its subtree.
    std::vector<std::uint32_t> kid_offsets(parts_ + 1, 0), kids;
    for (std::uint32_t p = 0; p < parts_; ++p)
      for (std::uint32_t e = part_offsets_[p]; e < part_offsets_[p + 1]; ++e)
        if (into_[part_edges_[e]] == 1) ++kid_offsets[p + 1];
    for (std::uint32_t p = 0; p < parts_; ++p) kid_offsets[p + 1] += kid_offsets[p];
    kids.resize(kid_offsets[parts_]);
    {
      std::vector<std::uint32_t> fill(kid_offsets.begin(), kid_offsets.end() - 1);
      for (std::uint32_t p = 0; p < parts_; ++p)
        for (std::uint32_t e = part_offsets_[p]; e < part_offsets_[p + 1]; ++e)
          if (into_[part_edges_[e]] == 1) kids[fill[p]++] = part_edges_[e];
    }
    tin_.assign(parts_, 0);
    tout_.assign(parts_, 0);
    std::uint32_t clock = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // (part, next kid)
    for (std::uint32_t top = 0; top < parts_; ++top) {
      if (into_[top] == 1) continue;
      tin_[top] = clock++;
      stack.emplace_back(top, kid_offsets[top]);
      while (!stack.empty()) {
        auto& [p, next] = stack.back();
        if (next < kid_offsets[p + 1]) {
          std::uint32_t k = kids[next++];
          tin_[k] = clock++;
          stack.emplace_back(k, kid_offsets[k]);
        } else {
          tout_[p] = clock - 1;
          stack.pop_back();
        }
      }
    }

    node_seen_.assign(count, 0);
    part_seen_.assign(parts_, 0);
    source_seen_.assign(parts_, 0);
  }

  const NodeMap& nodes_;
  const std::unordered_set<std::string_view>& finished_;
  std::unordered_map<std::string_view, std::uint32_t> number_;
  std::vector<const Node*> at_;
  std::vector<std::uint32_t> offsets_, edges_;  // each node's edges, children first
  std::vector<std::uint32_t> child_ends_;       // where each node's child edges end
  std::vector<std::uint32_t> part_;              // node -> its part
  std::uint32_t parts_ = 0;
  std::vector<std::uint32_t> part_offsets_, part_edges_;
  std::vector<Load> own_, total_;
  std::vector<std::uint32_t> member_offsets_, members_;  // each part's nodes
  std::vector<std::uint32_t> into_;  // how many parts lead into each part
  std::vector<bool> closed_;
  std::vector<std::uint32_t> tin_, tout_;
  std::unordered_map<std::uint32_t, Knot> knots_;
  std::vector<std::uint32_t> source_seen_;
  // Per walk.
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> node_seen_, part_seen_;
  std::vector<std::uint32_t> node_queue_, part_queue_, starts_;
  std::vector<Shortcut> shortcuts_;
  Load walked_;
};

}  // namespace

std::vector<std::pair<std::string, Blocked>> blocked_nodes(
    const NodeMap& nodes, const std::unordered_set<std::string_view>& finished) {
  std::vector<std::pair<std::string, Blocked>> out;
  WaitGraph graph(nodes, finished);
  for (const auto& [id, n] : nodes) {
    if (!is_live(n.state) || n.waits.empty()) continue;
    Blocked b;
    bool any = false;
    for (const Wait& w : n.waits) {
      if (!w.open || (w.on && finished.contains(*w.on))) continue;
      any = true;
      if (w.on) {
        b.on.push_back(*w.on);
        graph.intern(*w.on);
      } else {
        ++b.starting;
      }
    }
    if (any) out.emplace_back(id, std::move(b));
  }
  if (out.empty()) return out;
  graph.build();
  for (auto& [id, b] : out) graph.walk(id, b);
  return out;
}

}  // namespace reducer
