#include "core/tail.hpp"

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

// The error of a log that is no regular file.
store::Error not_regular() { return store::Error{EINVAL, "not a regular file"}; }

// Opens the log at `path` without blocking, if it is a regular file.
std::expected<store::File, store::Error> open_log(const std::filesystem::path& path) {
  unsigned found = 0;
  auto file = store::File::open(path, &found);
  if (file) return std::move(*file);
  if (file.error() == EINVAL && found == S_IFDIR) return std::unexpected(store::Error::os(EISDIR));
  if (file.error() == EINVAL && found != 0) return std::unexpected(not_regular());
  return std::unexpected(store::Error::os(file.error()));
}

// Appends the bytes of `fd` from `at` to `into`, until `count` bytes or the
// end; the number read, or the errno with `into` as it was.
std::expected<std::size_t, int> append_at(int fd, std::uint64_t at, std::size_t count,
                                          std::string& into) {
  const std::size_t from = into.size();
  int err = 0;
  // The reads alone fill the room: clearing it first would cost about as
  // much as the reading. The room handed may be larger than asked for (the
  // grown capacity, with some libraries): only the bytes asked for are read.
  into.resize_and_overwrite(from + count, [&](char* data, std::size_t) {
    std::size_t have = 0;
    while (have < count) {
      const ssize_t n = ::pread(fd, data + from + have, count - have,
                                static_cast<off_t>(at + have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        return from;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    return from + have;
  });
  if (err != 0) return std::unexpected(err);
  return into.size() - from;
}

// Reads the log at `path`, not read yet, from its start as read_past does,
// into a chunk of its own: the whole log mapped, which costs less than a copy.
std::expected<std::pair<Past, Chunk>, store::Error> read_whole(const std::filesystem::path& path,
                                                               const Status& status) {
  auto file = open_log(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto whole = store::LogText::read(*file);
  if (!whole) return std::unexpected(store::Error::os(whole.error()));
  Chunk chunk(std::move(*whole));
  chunk.cut(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.text().size(), status.size)));
  const std::size_t end = chunk.text().rfind('\n') + 1;  // 0 without one
  chunk.cut(end);
  return std::pair<Past, Chunk>(Past{false, end, Mark::of(status, {}, chunk.text()), end},
                                std::move(chunk));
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

std::optional<Log> look_at(int dir, const char* name) {
  struct stat st{};
  if (::fstatat(dir, name, &st, 0) != 0) {
    // A log removed since the listing, or a link to nothing, is simply not
    // there; a link in a loop can't be read.
    if (errno == ENOENT) return std::nullopt;
    return Log{name, {}, store::Error::os(errno)};
  }
  Log log{name, Status::of(st), std::nullopt};
  // Only regular files are logs: a FIFO may never end, a device such as
  // /dev/zero never does.
  if (S_ISDIR(st.st_mode))
    log.bad = store::Error::os(EISDIR);
  else if (!S_ISREG(st.st_mode))
    log.bad = not_regular();
  return log;
}

std::expected<std::vector<Log>, store::Error> list_logs(const std::filesystem::path& folder) {
  std::vector<Log> logs;
  auto listed = store::list_logs(folder, [&](int dir, const char* name) {
    if (auto log = look_at(dir, name)) logs.push_back(std::move(*log));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::ranges::sort(logs, {}, &Log::name);
  return logs;
}

std::vector<const Read*> reads_of(const std::filesystem::path& folder,
                                  const std::vector<Log>& logs, const Offsets& offsets) {
  // Every path kept is the folder's path and a log's name: the names alone
  // order and tell them apart, so no path is built or compared as a path.
  const std::size_t prefix = (folder / "x").native().size() - 1;
  std::vector<const Read*> reads(logs.size(), nullptr);
  auto known = offsets.begin();
  for (std::size_t i = 0; i < logs.size() && known != offsets.end(); ++i) {
    const std::string_view name = logs[i].name;
    while (known != offsets.end() && std::string_view(known->first.native()).substr(prefix) < name)
      ++known;
    if (known != offsets.end() && std::string_view(known->first.native()).substr(prefix) == name)
      reads[i] = &known->second;
  }
  return reads;
}

namespace {

// Reads the log at `path`, whose status `status` was just taken, past
// `offset`, where it was read up to and marked `mark` (0 and any mark for a
// log not read yet): appends its complete lines past the offset to `into`,
// reading no further than the size `status` gives, or reads nothing and
// tells that it was written anew when its bytes before the offset aren't
// those marked. Opens it as open_log does. `before` is room to read the
// marked bytes into. On an error `into` is as it was.
std::expected<Past, store::Error> read_past(const std::filesystem::path& path,
                                            const Status& status, std::uint64_t offset,
                                            const Mark& mark, std::string& before,
                                            std::string& into) {
  auto file = open_log(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = file->fd();
  before.clear();
  if (offset > 0) {
    const std::size_t back = static_cast<std::size_t>(std::min<std::uint64_t>(mark.end, offset));
    auto got = append_at(fd, offset - back, back, before);
    if (!got) return std::unexpected(store::Error::os(got.error()));
    if (!mark.ends(before)) return Past{true, offset, mark, 0};
  }
  const std::size_t from = into.size();
  const std::uint64_t count = status.size - std::min(status.size, offset);
  auto got = append_at(fd, offset, static_cast<std::size_t>(count), into);
  if (!got) return std::unexpected(store::Error::os(got.error()));
  const std::string_view read = std::string_view(into).substr(from);
  const std::size_t end = read.rfind('\n') + 1;  // 0 without one
  into.resize(from + end);
  return Past{false, offset + end, Mark::of(status, before, std::string_view(into).substr(from)),
              end};
}

}  // namespace

std::expected<std::optional<Past>, store::Error> read_on(const std::filesystem::path& folder,
                                                         const Log& log, const Read* was,
                                                         Anew anew, std::string& before,
                                                         std::string& into) {
  if (log.bad) return std::unexpected(*log.bad);
  bool replaced = false;
  if (was) {
    const Since seen = since(was->mark, was->offset, log.status);
    if (seen == Since::unchanged) return std::nullopt;
    replaced = seen == Since::replaced;
    if (replaced && anew == Anew::read_nothing) return Past{true, was->offset, was->mark, 0};
  }
  const std::filesystem::path path = folder / log.name;
  if (!replaced) {
    auto past = was ? read_past(path, log.status, was->offset, was->mark, before, into)
                    : read_past(path, log.status, 0, Mark{}, before, into);
    if (!past) return std::unexpected(std::move(past.error()));
    if (!past->anew || anew == Anew::read_nothing) return *past;
  }
  // Written anew: read from its start.
  auto past = read_past(path, log.status, 0, Mark{}, before, into);
  if (!past) return std::unexpected(std::move(past.error()));
  past->anew = true;
  return *past;
}

std::expected<void, store::Error> read_again(const std::filesystem::path& path,
                                             std::uint64_t offset, const Mark& mark,
                                             std::string& into) {
  auto file = open_log(path);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(store::Error::os(errno));
  const store::Error anew{ESTALE, "written anew since it was read"};
  if (since(mark, offset, Status::of(st)) == Since::replaced) return std::unexpected(anew);
  const std::size_t from = into.size();
  auto got = append_at(file->fd(), 0, static_cast<std::size_t>(offset), into);
  if (!got) return std::unexpected(store::Error::os(got.error()));
  const std::string_view read = std::string_view(into).substr(from);
  if (read.size() != offset || !mark.ends(read.substr(read.size() - std::min<std::size_t>(
                                                         read.size(), mark.end)))) {
    into.resize(from);
    return std::unexpected(anew);
  }
  return {};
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
  auto logs = list_logs(folder);
  if (!logs) {
    reset = false;
    return std::unexpected(std::move(logs.error()));
  }

  // A log read before that is gone or can't be read now: every log is read
  // again. One written anew is told by read_on, below.
  std::vector<const Read*> reads = reads_of(folder, *logs, offsets);
  reset = logs->size() - static_cast<std::size_t>(std::ranges::count(reads, nullptr)) !=
          offsets.size();
  for (std::size_t i = 0; i < logs->size() && !reset; ++i) reset = reads[i] && (*logs)[i].bad;
  if (reset) {
    offsets.clear();
    std::ranges::fill(reads, nullptr);
  }

  // New offsets are kept aside until every read has succeeded. A log written
  // anew (another file, shorter than what was read of it, or its bytes
  // before its offset not those read): every log is read again from its
  // start, as after a reset.
  std::vector<std::pair<const Log*, Read>> moved;
  std::vector<std::filesystem::path> skipped;
  std::vector<Chunk> texts;
  std::string before;
  for (bool anew = false;; anew = false) {
    for (std::size_t i = 0; i < logs->size(); ++i) {
      const Log& log = (*logs)[i];
      const Read* was = reads[i];
      const std::uint64_t offset = was ? was->offset : 0;
      auto move_to = [&](std::uint64_t to, const Mark& mark) -> const Read& {
        auto name = was ? was->name : std::make_shared<const std::string>(log.name);
        return moved.emplace_back(&log, Read{to, mark, std::move(name)}).second;
      };
      // A log read before is read on by the rule (one written anew starts
      // every log over); one not read yet is read whole. None: nothing to read.
      using Got = std::expected<std::pair<Past, Chunk>, store::Error>;
      std::optional<Got> got = [&]() -> std::optional<Got> {
        if (was) {
          std::string bytes;
          auto on = read_on(folder, log, was, Anew::read_nothing, before, bytes);
          if (!on) return Got(std::unexpected(std::move(on.error())));
          if (!*on) return std::nullopt;
          return Got(std::in_place, **on, Chunk(std::move(bytes)));
        }
        if (log.bad) return Got(std::unexpected(*log.bad));
        if (log.status.size == 0) return std::nullopt;
        return read_whole(folder / log.name, log.status);
      }();
      if (!got) {
        if (!was) move_to(0, Mark::of(log.status, {}, {}));
        continue;
      }
      Got& read = *got;
      if (!read) {
        if (!left_out) return std::unexpected(std::move(read.error()));
        skipped.push_back(folder / log.name);
        continue;
      }
      auto& [past, bytes] = *read;
      if (past.anew) {
        anew = true;
        break;
      }
      if (past.size == 0) {
        if (!was || was->mark.changed != log.status.changed) move_to(offset, past.mark);
        continue;
      }
      bytes.cut(past.size - 1);
      bytes.log = move_to(past.offset, past.mark).name;
      bytes.offset = offset;
      texts.push_back(std::move(bytes));
    }
    if (!anew) break;
    reset = true;
    offsets.clear();
    std::ranges::fill(reads, nullptr);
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
