// The choice of sessions that the commands show: loading the whole graph,
// the recent roots, "current", id prefixes, and cutting a graph down to the
// chosen sessions with what they depend on; and writing a command's output.
#include "graph/choice.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/link.hpp"
#include "core/memory.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/utf8.hpp"

namespace cli {

namespace {

// One day. With the recent flag, pick_roots keeps the roots whose last event falls within this
// window.
constexpr auto recent_window = std::chrono::seconds(86'400);

// A last_event_at that doesn't parse counts as not recent.
bool recent(const reducer::Node& node, clock::Time cutoff) {
  auto last = clock::parse(node.last_event_at);
  return last && *last >= cutoff;
}

/// The text after the last "/" or ":" (the whole id when it has neither).
std::string_view short_part(std::string_view id) {
  // For example, "a/b:c" gives "c", and "abc" gives itself.
  std::size_t cut = id.find_last_of("/:");
  return cut == std::string_view::npos ? id : id.substr(cut + 1);
}

/// A path's components, and whether it is absolute.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  std::vector<std::string_view> parts;
  // The loop runs to i == size so that the last part is flushed. Empty parts, from repeated or
  // trailing "/", are dropped, and so is "." unless it is the very first part. So "/a//b/./c/"
  // gives absolute {a, b, c}, and "./a" gives relative {., a}. ".." is kept as a plain component.
  for (std::size_t start = 0, i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && (part != "." || start == 0)) parts.push_back(part);
    start = i + 1;
  }
  return {path.starts_with('/'), std::move(parts)};
}

}  // namespace

std::chrono::nanoseconds stale_threshold(std::uint64_t minutes) {
  // The largest minute count whose nanoseconds fit in int64, at 60'000'000'000 nanoseconds per
  // minute; anything above it saturates to nanoseconds::max.
  constexpr std::uint64_t max_minutes =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 60'000'000'000ull;
  if (minutes > max_minutes) return std::chrono::nanoseconds::max();
  return std::chrono::minutes(static_cast<std::int64_t>(minutes));
}

// Compares the absolute flag too, so "/a" and "a" differ. Nothing touches the file system, so ".."
// is not resolved and "a/../b" differs from "b".
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

void tell_left_out(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files)
    std::fputs(
        fmt::format("kestrune: couldn't read {}; left it out\n", json::to_utf8(file.native()))
            .c_str(),
        stderr);
}

std::expected<LoadedGraph, std::string> load_graph(std::uint64_t stale_minutes) {
  std::optional<std::filesystem::path> data = paths::data_dir();
  if (!data) return std::unexpected(std::string("can't find your home directory"));
  std::filesystem::path events = paths::events_dir(*data);
  memory::keep_freed();
  auto loaded = store::load_lines(events);
  if (!loaded)
    return std::unexpected(fmt::format("reading events in {}: {}", json::to_utf8(events.native()),
                                       loaded.error().text()));
  // The fold's state takes about as much memory as the logs' text.
  memory::ready_heap(loaded->text_bytes());
  // fold_lines adds to this count each line it couldn't read; the total is reported once below.
  std::size_t unreadable = 0;
  // Each log's pages go back to the system as the fold is done with them.
  store::Spent spent(*loaded);
  reducer::Reducer state = reducer::fold_lines(loaded->lines, unreadable, nullptr, &spent);
  // finish consumes the fold's state and fixes the graph at the current time, using the saturated
  // stale threshold.
  reducer::Graph graph = std::move(state).finish(clock::now(), stale_threshold(stale_minutes));
  // What finishing leaves of the state goes with the process: freeing its
  // many small pieces one by one takes longer than the fold's finish.
  leave_to_exit(std::move(state));
  if (unreadable != 0)
    std::fputs(fmt::format("kestrune: skipped {} unreadable event line(s)\n", unreadable).c_str(),
               stderr);
  // Must run before *loaded is handed to leave_to_exit, because it reads the list of files from
  // it.
  tell_left_out(loaded->unreadable_files);
  leave_to_exit(std::move(*loaded));
  return LoadedGraph{std::move(graph), std::move(*data)};
}

// Keeps the order of graph.roots. A root with no node is kept only when all is set.
std::vector<std::string> recent_roots(const reducer::Graph& graph, bool all, clock::Time cutoff) {
  std::vector<std::string> out;
  for (const std::string& id : graph.roots) {
    auto it = graph.nodes.find(id);
    if (all || (it != graph.nodes.end() && recent(it->second, cutoff))) out.push_back(id);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> pick_roots(
    const reducer::Graph& graph, const std::optional<std::string>& session, bool recent_flag,
    const std::optional<std::filesystem::path>& folder) {
  // The fallback is the front of graph.roots. A graph with no roots yields an empty list, not an
  // error.
  auto latest = [&]() -> std::vector<std::string> {
    if (graph.roots.empty()) return {};
    return {graph.roots.front()};
  };
  if (recent_flag) {
    std::vector<std::string> roots = recent_roots(graph, false, clock::now() - recent_window);
    return roots.empty() ? latest() : roots;
  }
  // Tried in order: the session this process runs in, then the first root whose cwd is the same
  // path as folder, then the latest root.
  if (!session || *session == "current") {
    if (auto current = current_session(graph.nodes)) return std::vector<std::string>{*current};
    if (folder) {
      for (const std::string& id : graph.roots) {
        auto it = graph.nodes.find(id);
        if (it != graph.nodes.end() && it->second.cwd && same_path(*it->second.cwd, folder->native()))
          return std::vector<std::string>{id};
      }
    }
    return latest();
  }
  // Any other name is treated as an id or id prefix, and match_session's error is passed on as is.
  auto found = match_session(graph, *session);
  if (!found) return std::unexpected(found.error());
  return std::vector<std::string>{*found};
}

std::optional<std::string> current_session(const reducer::NodeMap& nodes) {
  // A linked parent counts through its root, and only when that root is in the graph. Otherwise
  // CLAUDE_CODE_SESSION_ID, if it is valid UTF-8, is mapped to a node id and used when that node
  // is present.
  if (std::optional<std::string> parent = link::parent_here("")) {
    std::string root(reducer::root_of(*parent));
    if (nodes.contains(root)) return root;
  }
  if (const char* id = std::getenv("CLAUDE_CODE_SESSION_ID"); id && json::valid_utf8(id)) {
    std::string node = agents::node_id(agents::claude_code, id);
    if (nodes.contains(node)) return node;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> match_session(const reducer::Graph& graph,
                                                      std::string_view query) {
  // An exact id wins even when it also prefixes other ids: with nodes "abc" and "abcd", the query
  // "abc" gives "abc".
  if (graph.nodes.contains(query)) return std::string(query);
  std::vector<const std::string*> candidates;
  // Each node is counted once, whether it matches by its full id or by its short part.
  for (const auto& [id, node] : graph.nodes)
    if (std::string_view(id).starts_with(query) || short_part(id).starts_with(query))
      candidates.push_back(&id);
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.empty()) return std::unexpected(fmt::format("no session matches {}", query));
  return std::unexpected(fmt::format("{} matches {} sessions or agents; use more of the id", query,
                                     candidates.size()));
}

std::string root_of(const reducer::NodeMap& nodes, std::string_view id) {
  std::unordered_set<std::string_view> seen;
  std::string_view current = id;
  for (;;) {
    // The seen set ends the walk on a cycle of parent links, at the node met twice.
    if (!seen.insert(current).second) break;
    auto it = nodes.find(current);
    // Stops at a node without a parent or whose parent is not in the graph. An id not in the graph
    // comes back as itself.
    if (it == nodes.end() || !it->second.parent || !nodes.contains(*it->second.parent)) break;
    current = *it->second.parent;
  }
  return std::string(current);
}

reducer::Graph only(reducer::Graph graph, const std::vector<std::string>& chosen) {
  const reducer::NodeMap& nodes = graph.nodes;
  // Only the chosen sessions follow messages. Sessions reached later still pull in what they spawn
  // or wait on, but not their message peers.
  std::deque<std::pair<std::string, bool>> queue;  // (session, follow messages)
  for (const std::string& id : chosen)
    if (nodes.contains(id)) queue.emplace_back(root_of(nodes, id), true);

  std::vector<std::string> sessions;
  std::set<std::string> kept_sessions;
  std::unordered_set<std::string_view> kept;
  while (!queue.empty()) {
    auto [session, follow] = std::move(queue.front());
    queue.pop_front();
    // A session reached twice is walked only once. The sessions list keeps the order in which
    // roots are first reached, and that order becomes graph.roots.
    if (!kept_sessions.insert(session).second) continue;
    sessions.push_back(session);
    std::vector<std::string_view> targets, peers;
    std::vector<std::string_view> stack{sessions.back()};
    while (!stack.empty()) {
      std::string_view id = stack.back();
      stack.pop_back();
      auto it = nodes.find(id);
      // kept holds views of the map's own keys, which stay valid until erase_if changes the map. A
      // node already kept, even under another session, is not walked again.
      if (it == nodes.end() || !kept.insert(it->first).second) continue;
      const reducer::Node& n = it->second;
      stack.insert(stack.end(), n.children.begin(), n.children.end());
      // Spawned children, waited-on ids and the ids a blocked node waits on all pull in the
      // sessions that hold them.
      for (const reducer::Spawn& s : n.spawns)
        if (s.child) targets.push_back(*s.child);
      for (const reducer::Wait& w : n.waits)
        if (w.on) targets.push_back(*w.on);
      if (n.blocked) targets.insert(targets.end(), n.blocked->on.begin(), n.blocked->on.end());
      if (follow)
        for (const reducer::Message& m : n.messages) peers.push_back(m.peer);
    }
    // Each target or peer present in the graph queues its root, without following that root's
    // messages.
    for (const auto* list : {&targets, &peers})
      for (std::string_view id : *list)
        if (nodes.contains(id)) queue.emplace_back(root_of(nodes, id), false);
  }

  // Drops every node that was not reached and replaces the roots with the walked sessions.
  std::erase_if(graph.nodes, [&](const auto& entry) { return !kept.contains(entry.first); });
  graph.roots = std::move(sessions);
  return graph;
}

std::expected<void, std::string> write_output(const std::filesystem::path& path, bool force,
                                              std::string_view bytes) {
  store::Result written;
  if (force) {
    // A replaced regular file keeps its permission bits; anything else gets
    // the private mode of the temporary file.
    std::optional<unsigned> mode;
    struct stat st {};
    // lstat doesn't follow a link, so a symlink at path is not a regular file and keeps no mode.
    // The mask keeps the permission, setuid, setgid and sticky bits.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    written = store::write_atomic_with(path, bytes, mode);
  } else {
    written = store::write_new(path, bytes);
  }
  if (written) return {};
  std::string shown = json::to_utf8(path.native());
  store::Error error = std::move(written.error());
  // A directory at path is reported as EISDIR, because --force cannot replace it; anything else
  // that exists gets the hint to add --force.
  if (error.code == EEXIST) {
    // A folder in the way is no file that --force could replace.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      error = store::Error::os(EISDIR);
    else
      return std::unexpected(fmt::format("{} already exists; add --force to replace it", shown));
  }
  return std::unexpected(fmt::format("writing {}: {}", shown, error.text()));
}

}  // namespace cli
