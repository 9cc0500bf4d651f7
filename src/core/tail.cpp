#include "core/tail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace view::tail {

namespace {

// One log of the folder as listed: its name and status (links followed),
// or why it can't be read.
struct Log {
  std::string name;
  Status status;
  std::optional<store::Error> bad;
};

// The logs of `folder`, in byte order of their names; empty when the folder
// is missing.
std::expected<std::vector<Log>, store::Error> list_logs(const std::filesystem::path& folder) {
  std::vector<Log> logs;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return logs;
    return std::unexpected(store::Error::os(errno));
  }
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    if (!store::is_log_name(entry->d_name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) {
      // A log removed since the listing, or a link to nothing, is simply
      // not there; a link in a loop can't be read.
      if (errno != ENOENT) logs.push_back({entry->d_name, {}, store::Error::os(errno)});
      continue;
    }
    Log& log = logs.emplace_back(Log{entry->d_name, Status::of(st), std::nullopt});
    // Only regular files are logs: a FIFO may never end, a device such as
    // /dev/zero never does.
    if (S_ISDIR(st.st_mode))
      log.bad = store::Error::os(EISDIR);
    else if (!S_ISREG(st.st_mode))
      log.bad = store::Error{EINVAL, "not a regular file"};
  }
  ::closedir(dir);
  if (err != 0) return std::unexpected(store::Error::os(err));
  std::ranges::sort(logs, {}, &Log::name);
  return logs;
}

// Reads `fd` from `at` into `data` until `size` bytes or the end; the
// number read, or the error.
std::expected<std::size_t, int> read_at(int fd, char* data, std::size_t size, std::uint64_t at) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::pread(fd, data + have, size - have, static_cast<off_t>(at + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

// Reads at most `count` bytes of `path` from `offset` (fewer at its end),
// and the `back` bytes before `offset` into `before`; a log read from its
// start is mapped whole instead (see Chunk).
std::expected<Chunk, store::Error> read_from(const std::filesystem::path& path,
                                             std::uint64_t offset, std::uint64_t count,
                                             std::size_t back, std::string& before) {
  before.clear();
  // Non-blocking: a link to a FIFO fails instead of stalling the poll.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(store::Error::os(errno));
  // Only regular files are logs: a link to a FIFO or a device fails.
  struct stat st{};
  const int bad = ::fstat(fd, &st) != 0  ? errno
                  : S_ISREG(st.st_mode) ? 0
                  : S_ISDIR(st.st_mode) ? EISDIR
                                        : -1;
  if (bad != 0) {
    ::close(fd);
    return std::unexpected(bad < 0 ? store::Error{EINVAL, "not a regular file"} : store::Error::os(bad));
  }
  if (offset == 0) {
    ::close(fd);
    if (auto whole = store::LogText::read(path)) return Chunk(std::move(*whole));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(store::Error::os(errno));
  }
  // The reads alone fill the buffers: clearing them first would cost about
  // as much as the reading.
  int err = 0;
  auto fill = [&](std::string& bytes, std::size_t size, std::uint64_t at) {
    bytes.resize_and_overwrite(size, [&](char* data, std::size_t room) {
      auto got = read_at(fd, data, room, at);
      if (!got) err = got.error();
      return got.value_or(0);
    });
  };
  back = static_cast<std::size_t>(std::min<std::uint64_t>(back, offset));
  if (back > 0) fill(before, back, offset - back);
  std::string bytes;
  if (err == 0) fill(bytes, static_cast<std::size_t>(count), offset);
  ::close(fd);
  if (err != 0) return std::unexpected(store::Error::os(err));
  return Chunk(std::move(bytes));
}

std::uint64_t digest_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

}  // namespace

Status Status::of(const struct stat& status) {
  return {store::file_id(status), static_cast<std::uint64_t>(status.st_size),
          std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
}

Mark Mark::of(const Status& status, std::string_view before, std::string_view read) {
  Mark mark{status.file, status.changed, 0, 0};
  const std::size_t from_before = std::min(before.size(), mark_bytes - std::min(read.size(), mark_bytes));
  if (from_before == 0) {
    read = read.substr(read.size() - std::min(read.size(), mark_bytes));
    mark.end = static_cast<std::uint32_t>(read.size());
    mark.digest = digest_of(read);
    return mark;
  }
  char joined[mark_bytes];
  before.copy(joined, from_before, before.size() - from_before);
  read.copy(joined + from_before, read.size());
  mark.end = static_cast<std::uint32_t>(from_before + read.size());
  mark.digest = digest_of({joined, mark.end});
  return mark;
}

bool Mark::ends(std::string_view before) const {
  return before.size() == end && digest_of(before) == digest;
}

Since since(const Mark& mark, std::uint64_t offset, const Status& status) {
  if (status.file != mark.file || status.size < offset) return Since::replaced;
  if (status.size == offset && status.changed == mark.changed) return Since::unchanged;
  return Since::changed;
}

Chunk::Chunk(std::string copy) : bytes_(std::move(copy)) { text_ = std::get<std::string>(bytes_); }

Chunk::Chunk(store::LogText mapped) : bytes_(std::move(mapped)) {
  text_ = std::get<store::LogText>(bytes_).text();
}

Chunk::Chunk(Chunk&& other) noexcept
    : log(std::move(other.log)), offset(other.offset), bytes_(std::move(other.bytes_)) {
  // The bytes may have moved with their holder (a short string's do).
  const std::string_view held = std::visit(
      [](const auto& bytes) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(bytes)>, std::string>)
          return bytes;
        else
          return bytes.text();
      },
      bytes_);
  text_ = held.substr(0, other.text_.size());
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!blank(line)) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<std::vector<Chunk>, store::Error> read_appended(
    const std::filesystem::path& folder, Offsets& offsets, LeftOut* left_out, bool& reset) {
  reset = false;
  auto logs = list_logs(folder);
  if (!logs) return std::unexpected(std::move(logs.error()));

  // Every recorded path is the folder's path and a log's name: the names
  // alone order and tell them apart, so no path is built or compared as a
  // path while nothing changes.
  const std::size_t prefix = (folder / "x").native().size() - 1;
  auto name_of = [prefix](const std::filesystem::path& path) {
    return std::string_view(path.native()).substr(prefix);
  };

  // The offsets and the listing are in the same order: one walk finds a log
  // that is gone, shorter than what was read of it, or another file.
  auto listed = logs->begin();
  for (const auto& [path, read] : offsets) {
    std::string_view name = name_of(path);
    while (listed != logs->end() && listed->name < name) ++listed;
    if (listed == logs->end() || listed->name != name || listed->bad ||
        since(read.mark, read.offset, listed->status) == Since::replaced) {
      reset = true;
      break;
    }
  }
  if (reset) offsets.clear();

  // New offsets are kept aside until every read has succeeded. A log whose
  // bytes before its offset aren't those read was written anew: then every
  // log is read again from its start, as after a reset.
  std::vector<std::pair<const Log*, Read>> moved;
  std::vector<std::filesystem::path> skipped;
  std::vector<Chunk> texts;
  std::string before;
  for (bool anew = false;; anew = false) {
    auto known = offsets.begin();
    for (const Log& log : *logs) {
      while (known != offsets.end() && name_of(known->first) < log.name) ++known;
      const Read* was =
          known != offsets.end() && name_of(known->first) == log.name ? &known->second : nullptr;
      const std::uint64_t offset = was ? was->offset : 0;
      auto move_to = [&](std::uint64_t to, const Mark& mark) -> const Read& {
        auto name = was ? was->name : std::make_shared<const std::string>(log.name);
        return moved.emplace_back(&log, Read{to, mark, std::move(name)}).second;
      };
      if (!log.bad && (was ? since(was->mark, offset, log.status) == Since::unchanged
                           : log.status.size == 0)) {
        if (!was) move_to(0, Mark::of(log.status, {}, {}));
        continue;
      }
      auto bytes = log.bad ? std::expected<Chunk, store::Error>(std::unexpected(*log.bad))
                           : read_from(folder / log.name, offset, log.status.size - offset,
                                       was ? was->mark.end : 0, before);
      if (!bytes) {
        if (!left_out) return std::unexpected(std::move(bytes.error()));
        skipped.push_back(folder / log.name);
        continue;
      }
      if (was && !was->mark.ends(before)) {
        anew = true;
        break;
      }
      std::size_t end = bytes->text().rfind('\n');
      if (end == std::string::npos) {
        if (!was || was->mark.changed != log.status.changed)
          move_to(offset, Mark::of(log.status, before, {}));
        continue;
      }
      const Mark mark = Mark::of(log.status, before, bytes->text().substr(0, end + 1));
      bytes->cut(end);
      bytes->log = move_to(offset + end + 1, mark).name;
      bytes->offset = offset;
      texts.push_back(std::move(*bytes));
    }
    if (!anew) break;
    reset = true;
    offsets.clear();
    moved.clear();
    skipped.clear();
    texts.clear();
  }
  for (auto& [log, read] : moved) offsets.insert_or_assign(folder / log->name, std::move(read));
  if (left_out) {
    for (const std::filesystem::path& path : skipped)
      if (!std::ranges::binary_search(left_out->now, path, ByBytes{}))
        left_out->fresh.push_back(path);
    left_out->now = std::move(skipped);
  }
  return texts;
}

Tail::Tail(std::filesystem::path folder)
    : folder(std::move(folder)), events(std::make_shared<std::vector<timeline::Timed>>()) {}

std::expected<bool, store::Error> Tail::poll() {
  bool reset = false;
  auto texts = read_appended(folder, offsets, skip_unreadable ? &left_out : nullptr, reset);
  if (reset) {
    events = std::make_shared<std::vector<timeline::Timed>>();
    changed_from = 0;
  }
  if (!texts) return std::unexpected(std::move(texts.error()));

  // Each event goes straight into the record it is kept in.
  std::vector<timeline::Timed> added;
  for (const Chunk& text : *texts)
    for (std::string_view line : lines_of(text.text()))
      if (auto e = event::Envelope::from_json(line))
        added.push_back(timeline::Timed::make(std::move(*e), text.source_of(line)));
  if (added.empty()) return reset;

  if (events.use_count() > 1) events = std::make_shared<std::vector<timeline::Timed>>(*events);
  auto& list = *events;
  if (list.empty()) {
    list = std::move(added);
    timeline::sort(list);
    changed_from = 0;
    return true;
  }
  // The list is already in order: sort only the new events and merge them
  // in (no two events have one source, so none are equal). A leading
  // keyframe stays where it is.
  std::stable_sort(added.begin(), added.end(), timeline::earlier);
  const std::ptrdiff_t from = list.front().event->type == "keyframe" ? 1 : 0;
  const auto old_size = static_cast<std::ptrdiff_t>(list.size());
  list.insert(list.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  // Only the old events later than the first new one take part in the merge:
  // new events usually come last, and then nothing moves.
  auto merge_from = std::upper_bound(list.begin() + from, list.begin() + old_size,
                                     list[static_cast<std::size_t>(old_size)], timeline::earlier);
  std::inplace_merge(merge_from, list.begin() + old_size, list.end(), timeline::earlier);
  changed_from = static_cast<std::size_t>(merge_from - list.begin());
  return true;
}

}  // namespace view::tail
