#include "share/lines.hpp"

#include <dirent.h>
#include <fcntl.h>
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

// Calls `each` with the name of every log `d` lists, in listing order, and
// closes it; the error of listing, or 0.
template <class F>
int each_log(DIR* d, F each) {
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(d);
    if (!entry) {
      err = errno;
      break;
    }
    if (store::is_log_name(entry->d_name)) each(entry->d_name);
  }
  ::closedir(d);
  return err;
}

// The logs of `dir` in the order of their names' bytes; empty when it is
// missing.
std::expected<std::vector<fs::path>, store::Error> list_logs(const fs::path& dir) {
  std::vector<fs::path> logs;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return logs;
    return std::unexpected(store::Error::os(errno));
  }
  int err = each_log(d, [&](const char* name) { logs.push_back(dir / name); });
  if (err != 0) return std::unexpected(store::Error::os(err));
  std::ranges::sort(logs, view::tail::ByBytes{});
  return logs;
}

// A file descriptor closed when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends `fd` from `start` to its end (or `limit` bytes, when given) to
// `out`, reading straight into it; the number of bytes, or the error (with
// `out` as it was).
std::expected<std::size_t, int> append_rest(int fd, std::uint64_t start,
                                            std::optional<std::uint64_t> limit, std::string& out) {
  const std::size_t from = out.size();
  auto at = static_cast<off_t>(start);
  for (;;) {
    // Into the room there is; when it is used up, more room, growing with
    // what was read.
    if (out.capacity() - out.size() < 4096)
      memory::reserve_more(out, std::max<std::size_t>(65536, out.size() - from));
    std::size_t want = out.capacity() - out.size();
    if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - (out.size() - from)));
    if (want == 0) break;
    ssize_t n = 0;
    out.resize_and_overwrite(out.size() + want, [&](char* p, std::size_t size) {
      n = ::pread(fd, p + size - want, want, at);
      return size - want + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.resize(from);
      return std::unexpected(err);
    }
    if (n == 0) break;
    at += n;
  }
  return out.size() - from;
}

// Reads `fd` from `start` to its end (or `limit` bytes, when given).
std::expected<std::string, int> read_rest(int fd, std::uint64_t start,
                                          std::optional<std::uint64_t> limit) {
  std::string out;
  if (auto read = append_rest(fd, start, limit, out); !read) return std::unexpected(read.error());
  return out;
}

void complain(const fs::path& path, std::string_view what) {
  fmt::print(stderr, "Can't read {}; {}, and trying it again.\n", text::display(path), what);
}

}  // namespace

fs::path log_path(const fs::path& events, std::string_view id) {
  auto colon = id.find(':');
  std::string_view provider = colon == std::string_view::npos ? "" : id.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? id : id.substr(colon + 1);
  return events / fmt::format("{}.jsonl", paths::file_key(provider, rest));
}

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

std::vector<Batch> Lines::read_new(const std::vector<fs::path>& paths, const Offsets& offsets,
                                   const FileIds& files, PathSet& complaining,
                                   std::vector<fs::path>& failed, std::string& text) {
  std::vector<Batch> batches;
  // Every log's status first, for room for all that is new at once: the
  // logs are read straight into it, with a page over for each to find its
  // end in.
  struct Status {
    int err = 0;
    struct stat st{};
  };
  std::vector<Status> status(paths.size());
  std::uint64_t more = 4096 * paths.size();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Status& s = status[i];
    if (::stat(paths[i].c_str(), &s.st) != 0) {
      s.err = errno;
      continue;
    }
    auto known = offsets.find(paths[i]);
    more += static_cast<std::uint64_t>(s.st.st_size) -
            std::min<std::uint64_t>(s.st.st_size, known == offsets.end() ? 0 : known->second);
  }
  memory::reserve_more(text, static_cast<std::size_t>(more));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    auto known = offsets.find(path);
    std::uint64_t start = known == offsets.end() ? 0 : known->second;
    auto fail = [&](int err) {
      if (err == ENOENT) {
        complaining.erase(path);
        return;
      }
      if (complaining.insert(path).second) complain(path, "sharing the rest");
      failed.push_back(path);
    };
    if (status[i].err != 0) {
      fail(status[i].err);
      continue;
    }
    const view::tail::Status now = view::tail::Status::of(status[i].st);
    // A log written anew (renamed over, removed and written again, rewritten
    // in place: the inode may be reused) is read from its start.
    static const view::tail::Mark none;
    auto seen = files.find(path);
    const view::tail::Mark& mark = seen == files.end() ? none : seen->second;
    const view::tail::Since since = view::tail::since(mark, start, now);
    if (since == view::tail::Since::unchanged) {
      if (!complaining.empty()) complaining.erase(path);
      continue;
    }
    if (since == view::tail::Since::replaced) start = 0;
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
      fail(errno);
      continue;
    }
    std::string before;
    if (start > 0) {
      auto read = read_rest(file.fd, start - mark.end, mark.end);
      if (!read) {
        fail(read.error());
        continue;
      }
      before = std::move(*read);
      if (!mark.ends(before)) {
        start = 0;
        before.clear();
      }
    }
    const std::size_t begin = text.size();
    if (auto read = append_rest(file.fd, start, std::nullopt, text); !read) {
      fail(read.error());
      continue;
    }
    std::string_view bytes = std::string_view(text).substr(begin);
    auto last = bytes.rfind('\n');
    bytes = bytes.substr(0, last == std::string_view::npos ? 0 : last + 1);
    text.resize(begin + bytes.size());
    bytes = std::string_view(text).substr(begin);
    complaining.erase(path);
    batches.push_back({path, begin, bytes.size(), start + bytes.size(),
                       view::tail::Mark::of(now, before, bytes)});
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
    offsets[b.path] = b.offset;
    files[b.path] = b.mark;
    delivered_[b.path.filename().native()] = {b.path, b.offset, b.mark};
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

std::expected<std::string, store::Error> Lines::poll_all(
    const std::optional<std::vector<std::string>>& changed) {
  // Most logs are unchanged from one poll to the next: the watcher names
  // the others, or a status call on the bare name of every listed log tells
  // them apart; only those go through read_new, in the order of their names.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(store::Error::os(errno));
  }
  std::vector<fs::path> reading;
  auto look = [&](const char* name) {
    struct stat st{};
    if (::fstatat(dfd, name, &st, 0) == 0) {
      auto known = delivered_.find(std::string_view(name));
      if (known != delivered_.end() &&
          view::tail::since(known->second.mark, known->second.offset,
                            view::tail::Status::of(st)) == view::tail::Since::unchanged) {
        if (!complaining.empty()) complaining.erase(known->second.path);
        return;
      }
    }
    reading.push_back(dir / name);
  };
  if (changed) {
    for (const std::string& name : *changed)
      if (store::is_log_name(name)) look(name.c_str());
    ::close(dfd);
  } else {
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      int err = errno;
      ::close(dfd);
      return std::unexpected(store::Error::os(err));
    }
    if (int err = each_log(d, look); err != 0) return std::unexpected(store::Error::os(err));
    std::ranges::sort(reading, view::tail::ByBytes{});
  }
  std::vector<fs::path> failed;
  std::string text;
  std::vector<Batch> batches = read_new(reading, offsets, files, complaining, failed, text);
  again_.clear();
  for (const fs::path& path : failed) again_.push_back(path.filename().native());
  return commit(std::move(text), batches);
}

bool Lines::compute_members(const std::vector<fs::path>& listed) {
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
  const PathSet listed_set(listed.begin(), listed.end());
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
  std::optional<std::vector<fs::path>> listed;
  std::vector<fs::path> reading, others;
  if (!changed) {
    auto got = list_logs(dir);
    if (!got) return std::unexpected(got.error());
    listed = std::move(*got);
    for (const fs::path& path : *listed) (members.contains(path) ? reading : others).push_back(path);
  } else {
    reading.assign(members.begin(), members.end());
    for (const std::string& name : *changed)
      if (fs::path path = dir / name; store::is_log_name(name) && !members.contains(path))
        others.push_back(std::move(path));
  }
  again_.clear();
  // Logs outside the tree: a change of size may be a session moving in.
  for (const fs::path& path : others) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT && changed) continue;  // gone since it changed: as if it weren't listed
      if (errno != ENOENT) again_.push_back(path.filename().native());
      dirty = true;
      sizes.erase(path);
      continue;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    auto known = sizes.find(path);
    if (known == sizes.end() || known->second != size) {
      sizes[path] = size;
      dirty = true;
    }
  }
  // A log that couldn't be read last time and now can (or is gone).
  for (const fs::path& path : unreadable) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    int err = file.fd < 0 ? errno : 0;
    if (file.fd >= 0) {
      char byte;
      err = ::read(file.fd, &byte, 1) < 0 ? errno : 0;
    }
    if (err == 0 || err == ENOENT) {
      dirty = true;
      break;
    }
  }

  std::vector<fs::path> failed;
  std::string text;
  std::vector<Batch> batches = read_new(reading, offsets, files, complaining, failed, text);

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
    auto got = list_logs(dir);
    if (!got) return std::unexpected(got.error());
    listed = std::move(*got);
  }
  if (now) {
    if (!compute_members(*listed)) {
      if (start_seen || moved_suspect) hold_back();
    } else {
      std::vector<fs::path> joined;
      for (const fs::path& path : *listed)
        if (members.contains(path) && std::ranges::find(reading, path) == reading.end())
          joined.push_back(path);
      auto more = read_new(joined, offsets, files, complaining, failed, text);
      std::ranges::move(more, std::back_inserter(batches));
    }
  }
  std::erase_if(batches, [&](const Batch& b) { return !members.contains(b.path); });
  return commit(std::move(text), batches);
}

bool Lines::watched(const fs::path& path) const { return !root || members.contains(path); }

std::expected<std::string, store::Error> Lines::read_all() const {
  std::string out;
  for (const auto& [path, offset] : offsets) {
    if (!watched(path)) continue;
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(store::Error::os(errno));
    auto bytes = read_rest(file.fd, 0, offset);
    if (!bytes) return std::unexpected(store::Error::os(bytes.error()));
    out += *bytes;
  }
  return out;
}

std::vector<std::pair<fs::path, Lines::FileState>> Lines::recent(
    std::chrono::nanoseconds window) const {
  std::vector<std::pair<fs::path, FileState>> out;
  const auto now = std::chrono::system_clock::now();
  auto consider = [&](const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified <= now && now - modified <= window)
      out.push_back({path, FileState{store::file_id(st),
                                     static_cast<std::uint64_t>(st.st_size),
                                     std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 +
                                         st.st_mtim.tv_nsec}});
  };
  if (root) {
    for (const fs::path& path : members) consider(path);
  } else {
    for (const auto& [path, offset] : offsets) consider(path);
  }
  return out;
}

std::vector<fs::path> Lines::recent_files(std::chrono::nanoseconds window) const {
  std::vector<fs::path> out;
  for (auto& [path, state] : recent(window)) out.push_back(std::move(path));
  return out;
}

std::size_t Lines::watching(std::chrono::nanoseconds window) const {
  return recent(window).size();
}

std::string Lines::summaries(std::chrono::nanoseconds window, std::size_t limit) const {
  std::vector<timeline::Timed> events;
  std::map<fs::path, Parsed, view::tail::ByBytes> kept;
  for (auto& [path, state] : recent(window)) {
    // A log unchanged since the last heartbeat gives the events read then.
    if (auto before = parsed_.find(path); before != parsed_.end() && before->second.state == state) {
      events.insert(events.end(), before->second.events.begin(), before->second.events.end());
      kept.insert(parsed_.extract(before));
      continue;
    }
    // Read, not mapped: unmapping a thousand files is dearer than copying.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) continue;
    auto text = read_rest(file.fd, 0, std::nullopt);
    if (!text) continue;
    Parsed& mine = kept[path];
    // What was read matches the status taken only when the size does.
    if (text->size() == state.size) mine.state = state;
    std::string_view rest = *text;
    while (true) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (auto e = event::Envelope::from_json(line)) mine.events.push_back(timeline::Timed::make(*e));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    events.insert(events.end(), mine.events.begin(), mine.events.end());
  }
  parsed_ = std::move(kept);
  timeline::sort(events);
  return timeline::summaries(events, std::chrono::system_clock::now(),
                             std::chrono::nanoseconds(tree_stale), limit);
}

}  // namespace remote
