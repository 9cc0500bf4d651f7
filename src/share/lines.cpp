#include "share/lines.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/clock.hpp"
#include "core/memory.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "graph/reducer.hpp"
#include "graph/timeline.hpp"

namespace remote {

namespace fs = std::filesystem;

namespace {

constexpr auto tree_stale = std::chrono::seconds(1800);
constexpr auto recheck = std::chrono::seconds(3);
constexpr std::string_view session_start = "\"type\":\"session.started\"";
// Every log is looked at once in this many polls, whatever the watcher
// says: it can't see every change (another machine's writes to a shared
// file system, for one).
constexpr int full_look_every = 30;

void complain(const fs::path& path, std::string_view what) {
  fmt::print(stderr, "Can't read {}; {}, and trying it again.\n", text::display(path), what);
}

// The log of the session `id` in the events folder `events`: file_key of
// the parts before and after its first ":" (an empty provider without one).
fs::path log_path(const fs::path& events, std::string_view id) {
  auto colon = id.find(':');
  std::string_view provider = colon == std::string_view::npos ? "" : id.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? id : id.substr(colon + 1);
  return events / fmt::format("{}.jsonl", paths::file_key(provider, rest));
}

}  // namespace

Lines::Lines(fs::path dir_, std::optional<std::string> root_, MonotonicClock monotonic,
             watch::Maker watcher)
    : dir(std::move(dir_)),
      root(std::move(root_)),
      monotonic_(std::move(monotonic)),
      watch_(std::move(watcher)) {
  if (root) {
    root_log = log_path(dir, *root);
    members.insert(root_log);
  }
}

std::vector<Batch> Lines::read_new(const fs::path& dir, const std::vector<view::tail::Log>& logs,
                                   const view::tail::Offsets& delivered, PathSet& complaining,
                                   std::vector<fs::path>& failed, std::string& text) {
  std::vector<Batch> batches;
  const std::vector<const view::tail::Read*> reads = view::tail::reads_of(dir, logs, delivered);
  // Room for all that is new at once: the logs are read straight into it.
  std::uint64_t more = 0;
  for (std::size_t i = 0; i < logs.size(); ++i)
    if (!logs[i].bad)
      more += logs[i].status.size - std::min(logs[i].status.size, reads[i] ? reads[i]->offset : 0);
  memory::reserve_more(text, static_cast<std::size_t>(more));
  std::string before;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const view::tail::Log& log = logs[i];
    // A log written anew (renamed over, removed and written again, rewritten
    // in place: the inode may be reused) is read from its start.
    auto past =
        view::tail::read_on(dir, log, reads[i], view::tail::Anew::read_from_start, before, text);
    if (past && !*past) {  // unchanged
      if (!complaining.empty()) complaining.erase(dir / log.name);
      continue;
    }
    fs::path path = dir / log.name;
    if (!past) {
      if (past.error().code == ENOENT) {
        complaining.erase(path);
        continue;
      }
      if (complaining.insert(path).second) complain(path, "sharing the rest");
      failed.push_back(std::move(path));
      continue;
    }
    complaining.erase(path);
    const view::tail::Past& read = **past;
    batches.push_back({std::move(path), text.size() - read.size, read.size, read.offset, read.mark});
  }
  return batches;
}

std::string Lines::commit(std::string text, const std::vector<Batch>& batches) {
  // The text as read, unless batches were left out or put in another order.
  std::size_t at = 0;
  for (const Batch& b : batches) at = b.begin == at ? at + b.size : SIZE_MAX;
  std::string out;
  if (at == text.size()) {
    out = std::move(text);
  } else {
    for (const Batch& b : batches) out.append(text, b.begin, b.size);
  }
  for (const Batch& b : batches) {
    view::tail::Read& read = delivered[b.path];
    read.offset = b.offset;
    read.mark = b.mark;
  }
  return out;
}

std::optional<std::vector<std::string>> Lines::changes() {
  if (watch_.watcher) {
    watch::Changes changes = watch_.watcher->drain();
    if (!changes.lost && ++watch_.polls < full_look_every) {
      if (!again_.empty()) {
        changes.names.insert(changes.names.end(), again_.begin(), again_.end());
        std::ranges::sort(changes.names);
        changes.names.erase(std::ranges::unique(changes.names).begin(), changes.names.end());
      }
      return std::move(changes.names);
    }
    if (changes.lost) watch_.watcher.reset();
  }
  // Made before every log is looked at, so that no change after the look
  // is missed.
  if (!watch_.watcher && watch_.make) watch_.watcher = watch_.make(dir);
  watch_.polls = 0;
  return std::nullopt;
}

std::expected<std::string, store::Error> Lines::poll() {
  auto changed = changes();
  auto out = root ? poll_tree(changed) : poll_all(changed);
  // What the watcher named is looked at again, with every other log.
  if (!out) watch_.polls = full_look_every;
  return out;
}

std::expected<std::vector<view::tail::Log>, store::Error> Lines::look_at(
    const std::vector<std::string>& names) {
  std::vector<view::tail::Log> logs;
  auto looked = store::look_in_logs(dir, names, [&](int dfd, const char* name) {
    if (auto log = view::tail::look_at(dfd, name))
      logs.push_back(std::move(*log));
    else if (!complaining.empty())
      complaining.erase(dir / name);
  });
  if (!looked) return std::unexpected(std::move(looked.error()));
  std::ranges::sort(logs, {}, &view::tail::Log::name);
  return logs;
}

std::expected<std::string, store::Error> Lines::poll_all(
    const std::optional<std::vector<std::string>>& changed) {
  // Most logs are unchanged from one poll to the next: the watcher names
  // the others, or the status of every listed log tells them apart; only
  // those are read, in the order of their names.
  std::vector<std::string> names;
  if (changed)
    for (const std::string& name : *changed)
      if (store::is_log_name(name)) names.push_back(name);
  auto logs = changed ? look_at(names) : view::tail::list_logs(dir);
  if (!logs) return std::unexpected(std::move(logs.error()));
  std::vector<fs::path> failed;
  std::string text;
  std::vector<Batch> batches = read_new(dir, *logs, delivered, complaining, failed, text);
  again_.clear();
  for (const fs::path& path : failed) again_.push_back(path.filename().native());
  return commit(std::move(text), batches);
}

bool Lines::compute_members(const std::vector<view::tail::Log>& listed) {
  checked_at = monotonic_();
  auto loaded = store::load_events(dir);
  if (!loaded) {
    if (!error_reported)
      fmt::print(stderr,
                 "Can't read the events to see which sessions belong to this one ({}); holding "
                 "back any that may have moved, and trying again.\n",
                 loaded.error().text());
    error_reported = true;
    return false;
  }
  reducer::Graph graph = reducer::reduce_from(nullptr, std::span(loaded->events), clock::now(),
                                              std::chrono::nanoseconds(tree_stale));
  PathSet listed_set;
  for (const view::tail::Log& log : listed) listed_set.insert(listed_set.end(), dir / log.name);
  PathSet fresh{root_log};
  std::vector<std::string> stack{*root};
  std::set<std::string> seen;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    fs::path log = log_path(dir, std::string_view(id).substr(0, id.find('/')));
    if (log == root_log || listed_set.contains(log)) fresh.insert(log);
    if (auto node = graph.nodes.find(id); node != graph.nodes.end())
      for (const std::string& child : node->second.children) stack.push_back(child);
  }
  members = std::move(fresh);
  dirty = false;
  error_reported = false;
  unreadable = PathSet(loaded->unreadable_files.begin(), loaded->unreadable_files.end());
  std::erase_if(complaining, [&](const fs::path& p) { return !unreadable.contains(p); });
  for (const fs::path& path : loaded->unreadable_files)
    if (complaining.insert(path).second) complain(path, "left it out");
  return true;
}

std::expected<std::string, store::Error> Lines::poll_tree(
    const std::optional<std::vector<std::string>>& changed) {
  // Every log listed, or the members and the changed logs outside the tree
  // (the folder is listed when the membership is computed).
  std::optional<std::vector<view::tail::Log>> listed;
  std::vector<view::tail::Log> reading, others;
  auto member = [&](const view::tail::Log& log) { return members.contains(dir / log.name); };
  if (!changed) {
    auto got = view::tail::list_logs(dir);
    if (!got) return std::unexpected(std::move(got.error()));
    listed = std::move(*got);
    for (const view::tail::Log& log : *listed) (member(log) ? reading : others).push_back(log);
  } else {
    std::vector<std::string> names, outside;
    for (const fs::path& path : members) names.push_back(path.filename().native());
    for (const std::string& name : *changed)
      if (store::is_log_name(name) && !members.contains(dir / name)) outside.push_back(name);
    auto got = look_at(names);
    if (!got) return std::unexpected(std::move(got.error()));
    reading = std::move(*got);
    got = look_at(outside);
    if (!got) return std::unexpected(std::move(got.error()));
    others = std::move(*got);
  }
  again_.clear();
  // Logs outside the tree: a change of size may be a session moving in.
  for (const view::tail::Log& log : others) {
    const fs::path path = dir / log.name;
    if (log.bad && log.status.file == store::FileId{}) {  // no status
      again_.push_back(log.name);
      dirty = true;
      sizes.erase(path);
      continue;
    }
    auto known = sizes.find(path);
    if (known == sizes.end() || known->second != log.status.size) {
      sizes[path] = log.status.size;
      dirty = true;
    }
  }
  // A log that couldn't be read last time and now can (or is gone); one
  // that isn't a regular file never can.
  for (const fs::path& path : unreadable) {
    auto file = store::File::open(path);
    int err = file ? 0 : file.error();
    if (file) {
      char byte;
      err = ::read(file->fd(), &byte, 1) < 0 ? errno : 0;
    }
    if (err == 0 || err == ENOENT) {
      dirty = true;
      break;
    }
  }

  std::vector<fs::path> failed;
  std::string text;
  std::vector<Batch> batches = read_new(dir, reading, delivered, complaining, failed, text);

  bool moved_suspect = std::ranges::any_of(failed, [&](const fs::path& p) { return p != root_log; });
  bool start_seen = std::ranges::any_of(batches, [&](const Batch& b) {
    return b.path != root_log &&
           std::string_view(text).substr(b.begin, b.size).find(session_start) != std::string_view::npos;
  });
  auto hold_back = [&] {
    std::erase_if(batches, [&](const Batch& b) { return b.path != root_log; });
  };

  bool now = (start_seen && !error_reported) ||
             ((!checked_at || monotonic_() - *checked_at >= recheck) &&
              (dirty || start_seen || moved_suspect));
  if (!now && (start_seen || moved_suspect)) hold_back();
  if (now && !listed) {
    auto got = view::tail::list_logs(dir);
    if (!got) return std::unexpected(std::move(got.error()));
    listed = std::move(*got);
  }
  if (now) {
    if (!compute_members(*listed)) {
      if (start_seen || moved_suspect) hold_back();
    } else {
      std::vector<view::tail::Log> joined;
      for (const view::tail::Log& log : *listed)
        if (member(log) && std::ranges::find(reading, log.name, &view::tail::Log::name) == reading.end())
          joined.push_back(log);
      auto more = read_new(dir, joined, delivered, complaining, failed, text);
      std::ranges::move(more, std::back_inserter(batches));
    }
  }
  std::erase_if(batches, [&](const Batch& b) { return !members.contains(b.path); });
  return commit(std::move(text), batches);
}

bool Lines::watched(const fs::path& path) const { return !root || members.contains(path); }

std::expected<std::string, store::Error> Lines::read_all() const {
  std::string out;
  for (const auto& [path, read] : delivered) {
    if (!watched(path)) continue;
    if (auto again = view::tail::read_again(path, read.offset, read.mark, out); !again)
      return std::unexpected(std::move(again.error()));
  }
  return out;
}

std::vector<view::tail::Log> Lines::recent(std::chrono::nanoseconds window) const {
  std::vector<view::tail::Log> out;
  const auto now = std::chrono::system_clock::now();
  auto consider = [&](const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified <= now && now - modified <= window)
      out.push_back({path.filename().native(), view::tail::Status::of(st), std::nullopt});
  };
  if (root) {
    for (const fs::path& path : members) consider(path);
  } else {
    for (const auto& [path, read] : delivered) consider(path);
  }
  return out;
}

std::size_t Lines::watching(std::chrono::nanoseconds window) const {
  return recent(window).size();
}

std::string Lines::summaries(std::chrono::nanoseconds window, std::size_t limit) const {
  std::vector<timeline::Timed> events;
  std::map<std::string, Parsed> kept;
  std::string before, text;
  for (view::tail::Log& log : recent(window)) {
    // Each log is read on from where the last heartbeat left it, by the rule
    // of every reader of live logs: from its start when written anew.
    auto node = parsed_.extract(log.name);
    Parsed mine = node ? std::move(node.mapped()) : Parsed{};
    text.clear();
    auto past = view::tail::read_on(dir, log, node ? &mine.read : nullptr,
                                    view::tail::Anew::read_from_start, before, text);
    if (!past) continue;
    if (*past) {
      if ((*past)->anew) mine.events.clear();
      mine.read.offset = (*past)->offset;
      mine.read.mark = (*past)->mark;
      for (std::string_view line : view::tail::lines_of(text))
        if (auto e = event::Envelope::from_json(line)) mine.events.push_back(timeline::Timed::make(*e));
    }
    events.insert(events.end(), mine.events.begin(), mine.events.end());
    kept.emplace(std::move(log.name), std::move(mine));
  }
  parsed_ = std::move(kept);
  timeline::sort(events);
  return timeline::summaries(events, std::chrono::system_clock::now(),
                             std::chrono::nanoseconds(tree_stale), limit);
}

}  // namespace remote
