// The fold state of keyframes: reading and checking a state, and rebuilding
// its index.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_layout.hpp"
#include "core/json_tape.hpp"
#include "graph/graph_layout.hpp"
#include "graph/keyframe_pack.hpp"
#include "graph/reducer.hpp"
#include "graph/reducer_internal.hpp"

namespace reducer {

// ---- Reading a state -------------------------------------------------------

namespace {

using json::TapeReader;

/// The mask of the key positions given (at most 64 keys).
constexpr std::uint64_t bits(std::initializer_list<std::size_t> positions) {
  std::uint64_t mask = 0;
  for (std::size_t p : positions) mask |= std::uint64_t{1} << p;
  return mask;
}

/// Reads {"secs_since_epoch":S,"nanos_since_epoch":N}, which must name a time
/// that clock::Time holds.
bool read_time(TapeReader& in, clock::Time& out, json::Label what) {
  static constexpr std::array<std::string_view, 2> keys = {"secs_since_epoch",
                                                           "nanos_since_epoch"};
  std::uint64_t secs = 0, nanos = 0;
  // read_object hands the callback the position of each key it meets in `keys`, so position 0
  // fills secs and any other position fills nanos; bits({0, 1}) is 0b11 = 3.
  bool ok = json::read_object(in, what, keys, bits({0, 1}), [&](std::size_t i) {
    return in.count(i == 0 ? secs : nanos, what);
  });
  if (!ok) return false;
  // The last second a time can name: 9999-12-31T23:59:59Z.
  constexpr std::uint64_t last_second = 253'402'300'799;
  // Nanoseconds must be below one second, so 1'000'000'000 itself is refused rather than carried
  // into the seconds.
  if (nanos >= 1'000'000'000) return in.fail(what, "nanoseconds beyond a second");
  if (secs > last_second) return in.fail(what, "a time out of range");
  // Both casts fit in std::int64_t, as secs is at most last_second and nanos is below 10^9.
  out = clock::from(static_cast<std::int64_t>(secs), static_cast<std::int64_t>(nanos));
  return true;
}

/// The first inconsistency of a state just read, or none.
std::optional<std::string> inconsistency(const Reducer& r) {
  // Each listed child is checked below to exist, to be listed once and to name this node as its
  // parent, so no child can be counted twice; equal counts then mean every node with a parent is
  // listed by it. For example, B with parent A but absent from A's children gives 1 against 0.
  std::size_t with_parent = 0, listed = 0;
  for (const auto& [id, n] : r.nodes) {
    if (n.parent) ++with_parent;
    listed += n.children.size();
  }
  if (with_parent != listed)
    return fmt::format("{} nodes have a parent but {} children are listed", with_parent, listed);

  // The views point into strings owned by r, which outlive the set; clearing it per list keeps the
  // duplicate checks per node.
  std::unordered_set<std::string_view> seen;
  for (const auto& [id, n] : r.nodes) {
    // The map key and the stored id must agree, since later checks look nodes up by key and
    // compare parents by id.
    if (n.id != id) return fmt::format("node {:?} stands under the key {:?}", n.id, id);
    seen.clear();
    for (const Spawn& s : n.spawns)
      if (!seen.insert(s.call_id).second)
        return fmt::format("node {:?} has two spawns {:?}", id, s.call_id);
    seen.clear();
    for (const std::string& child : n.children) {
      if (!seen.insert(child).second)
        return fmt::format("node {:?} lists the child {:?} twice", id, child);
      auto it = r.nodes.find(child);
      if (it == r.nodes.end())
        return fmt::format("node {:?} lists a missing child {:?}", id, child);
      if (it->second.parent != id)
        return fmt::format("node {:?} lists {:?}, whose parent is another", id, child);
    }
  }

  auto missing = [&](const std::string& id) { return !r.nodes.contains(id); };
  for (const auto& [process, session] : r.processes)
    if (missing(session)) return fmt::format("process {:?} names a missing node", process);
  // The first call_id in byte order that names a missing node.
  const std::string* bad_call = nullptr;
  // Keeping the smallest bad call_id makes the reported one independent of the order in which the
  // map yields its entries.
  for (const auto& [call_id, nodes] : r.requesters)
    if ((!bad_call || call_id < *bad_call) && std::any_of(nodes.begin(), nodes.end(), missing))
      bad_call = &call_id;
  if (bad_call) return fmt::format("requesters of {:?} name a missing node", *bad_call);
  if (r.unpaired_runs &&
      std::any_of(r.unpaired_runs->sessions.begin(), r.unpaired_runs->sessions.end(), missing))
    return std::string("unpaired_runs names a missing node");
  return std::nullopt;
}

}  // namespace

std::expected<Reducer, std::string> read_state(std::string_view json) {
  // A text that does not parse as JSON fails here, with the tape's own message.
  auto tape = json::tape_of(json);
  if (!tape) return std::unexpected(std::move(tape.error()));
  TapeReader in(*tape);
  Reducer r;
  // Nodes are read into a separate map and moved into r only after the whole object has been read.
  NodeMap nodes;
  static constexpr std::array<std::string_view, 6> keys = {
      "nodes", "processes", "requesters", "ended", "started", "unpaired_runs"};
  // bits({0, 1, 2, 3, 4}) is 0b11111 = 31, which leaves position 5, unpaired_runs, out of the
  // mask.
  bool ok = json::read_object(in, "state", keys, bits({0, 1, 2, 3, 4}), [&](std::size_t i) {
    switch (i) {
      case 0: return read_nodes(in, nodes);
      case 1:
        return in.object("processes", [&](std::string_view process) {
          return in.text(r.processes[std::string(process)], "processes");
        });
      case 2:
        return in.object("requesters", [&](std::string_view call_id) {
          return in.texts(r.requesters[call_id], "requesters");
        });
      case 3:
        return in.object("ended", [&](std::string_view session) {
          Ended& e = r.ended[std::string(session)];
          // Each entry of "ended" is a three-element array: the time, the ts text and the quick
          // flag, in that order.
          return in.tuple("ended", 3, [&](std::size_t at) {
            if (at == 0) return read_time(in, e.time, "ended time");
            if (at == 1) return in.text(e.ts, "ended ts");
            return in.flag(e.quick, "ended flag");
          });
        });
      case 4:
        return in.object("started", [&](std::string_view session) {
          return read_time(in, r.started[std::string(session)], "started");
        });
      default:
        // A null value clears unpaired_runs; the comma expression then yields true for the
        // callback.
        if (in.take_null()) return r.unpaired_runs.reset(), true;
        UnpairedRuns& u = r.unpaired_runs.emplace();
        return in.tuple("unpaired_runs", 3, [&](std::size_t at) {
          if (at == 0) return read_time(in, u.time, "unpaired_runs time");
          if (at == 1) return in.text(u.ts, "unpaired_runs ts");
          return in.texts(u.sessions, "unpaired_runs sessions");
        });
    }
  });
  if (!ok) return std::unexpected(std::move(in.error));
  r.nodes = std::move(nodes);
  // The checks run on the complete state before reindex, so the index is only built from a state
  // that passed them.
  if (auto problem = inconsistency(r)) return std::unexpected(std::move(*problem));
  r.reindex();
  return r;
}

void Reducer::reindex() {
  lookup_.rebuild(nodes);
  // The index and `late` are reset first, so nothing from an earlier state lingers after a
  // rebuild.
  index = Index{};
  late.clear();
  for (const auto& [id, n] : nodes) {
    auto& calls = index.calls[id];
    // try_emplace keeps the first spawn for a call_id; states from read_state cannot hold
    // duplicates, since inconsistency rejects them.
    for (std::size_t i = 0; i < n.spawns.size(); ++i) calls.try_emplace(n.spawns[i].call_id, Call{i});
    // A spawn wait becomes its call's wait only if that call_id is a spawn of the same node and no
    // earlier wait was recorded for it.
    for (std::size_t i = 0; i < n.waits.size(); ++i) {
      const Wait& w = n.waits[i];
      if (w.spawn) {
        // The first spawn wait of a request is the request's wait.
        if (auto c = calls.find(w.wait_id); c != calls.end() && !c->second.wait) c->second.wait = i;
      }
      if (w.open) register_wait(*this, n, i);
    }
    for (const Message& m : n.messages)
      if (m.direction == Direction::Sent) index.sent[id].insert(m.message_id);
  }
  // Spawns are filed in a second pass, which starts only after every node's calls, waits and sent
  // messages have been indexed.
  for (const auto& [id, n] : nodes)
    for (std::size_t i = 0; i < n.spawns.size(); ++i) file_spawn(*this, n, i);
}

std::optional<Reducer> decode_state(std::string_view text) {
  // Unpacking is bounded by keyframe::state_limit.
  std::optional<std::string> json = keyframe::unpack_state_within(text, keyframe::state_limit);
  if (!json) return std::nullopt;
  auto state = read_state(*json);
  // Both an unpacking failure and a reading failure become nullopt, so the error text from
  // read_state is dropped here.
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace reducer
