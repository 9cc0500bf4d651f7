// The sharing loop's reader of the watched logs: every log of the events
// folder, or only the logs of one root session's tree. Each poll hands over
// the complete lines appended since the last one; with a root, which logs
// belong to the tree is worked out again from the whole folder when a sign
// of a session moving in or out is seen, and lines that may have moved are
// held back until that is known. Also the heartbeat's count and summaries
// of the recently active logs, and everything delivered so far for a
// restart of the upload. A watcher of the folder tells which logs changed
// between polls, so that an idle poll looks at those alone; every log is
// looked at when there is no watcher, when it lost track, and every 30th poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store.hpp"
#include "core/tail.hpp"
#include "core/watch.hpp"
#include "graph/timeline.hpp"

namespace remote {

/// A point on the monotonic clock.
using Instant = std::chrono::steady_clock::time_point;
/// Where the reader and the loop read the monotonic clock (tests give a fake).
using MonotonicClock = std::function<Instant()>;

/// What one poll read of one log: complete lines, and how far the log has
/// then been delivered.
struct Batch {
  std::filesystem::path path;
  std::size_t begin = 0, size = 0;  // where its lines are in the text read
  std::uint64_t offset = 0;
  view::tail::Mark mark;  // of the file read, at `offset`
};

class Lines {
 public:
  // The logs of one folder: ordered by the bytes of their paths, which for
  // names in one folder is their order component by component, and cheaper.
  using PathSet = std::set<std::filesystem::path, view::tail::ByBytes>;
  using Sizes = std::map<std::filesystem::path, std::uint64_t, view::tail::ByBytes>;

  /// A reader of `dir` for every log (no `root`) or the tree of `root`,
  /// told of changes by the watchers `watcher` makes (none made: every poll
  /// looks at every log). A copy makes its own watcher.
  Lines(std::filesystem::path dir, std::optional<std::string> root,
        MonotonicClock monotonic = std::chrono::steady_clock::now,
        watch::Maker watcher = watch::folder);

  /// The new complete lines of the watched logs as one block (empty for a
  /// missing folder), or the error of listing the folder.
  std::expected<std::string, store::Error> poll();

  /// The bytes delivered so far of every watched log, in path order, or the
  /// first error of opening or reading one, or of one written anew since
  /// (see view::tail::read_again): never bytes that weren't delivered.
  std::expected<std::string, store::Error> read_all() const;

  /// How many watched logs were modified within `window` of the system
  /// clock's now.
  std::size_t watching(std::chrono::nanoseconds window) const;
  /// The JSON map of at most `limit` session summaries over the events of
  /// the logs watching counts (at the system clock's now; unreadable files
  /// passed over).
  std::string summaries(std::chrono::nanoseconds window, std::size_t limit) const;

  /// Reads each of `logs` (listed from `dir`, in name order) on from its
  /// offset in `delivered` by view::tail::read_on (from 0 when it was written
  /// anew since it was marked there) up to its last line feed, appending to
  /// `text`; an unchanged log is not read.
  /// Vanished files pass quietly; other failures (a log that is no regular
  /// file among them) are reported once per run of failures (tracked in
  /// `complaining`) and added to `failed`.
  static std::vector<Batch> read_new(const std::filesystem::path& dir,
                                     const std::vector<view::tail::Log>& logs,
                                     const view::tail::Offsets& delivered,
                                     PathSet& complaining,
                                     std::vector<std::filesystem::path>& failed, std::string& text);

  /// The bytes of `batches` (read into `text`) in order; their offsets
  /// become the delivered ones.
  std::string commit(std::string text, const std::vector<Batch>& batches);

  std::filesystem::path dir;
  std::optional<std::string> root;
  std::filesystem::path root_log;  // with a root: its own log
  PathSet members;                 // with a root: the logs of its tree
  Sizes sizes;                     // sizes last seen of the logs outside the tree
  PathSet unreadable;              // logs the last membership computation couldn't read
  std::optional<Instant> checked_at;
  bool dirty = true;
  bool error_reported = false;
  view::tail::Offsets delivered;  // how far each log was delivered, of which file
  PathSet complaining;

 private:
  bool watched(const std::filesystem::path& path) const;
  // The names of the logs changed since the last poll, with those that
  // failed then; none when every log is to be looked at (the watcher is
  // then made anew if it has to be, before the look).
  std::optional<std::vector<std::string>> changes();
  // Polls every log: looks at the `changed` ones, or at every log when none
  // are given.
  std::expected<std::string, store::Error> poll_all(
      const std::optional<std::vector<std::string>>& changed);
  // Polls the tree: reads its members and looks at the `changed` logs
  // outside it, or lists the folder and looks at every log when none are
  // given.
  std::expected<std::string, store::Error> poll_tree(
      const std::optional<std::vector<std::string>>& changed);
  // Folds the whole folder and sets `members` to the root's tree from the
  // logs `listed` there; false when the events couldn't be read.
  bool compute_members(const std::vector<view::tail::Log>& listed);
  // The logs of `dir` named `names` (log names), in name order; those that
  // aren't there are left out, and no longer complained of.
  std::expected<std::vector<view::tail::Log>, store::Error> look_at(
      const std::vector<std::string>& names);

  // The events of a log as the heartbeats read them, and how far they read
  // it: read on by the rule of every reader of live logs (view::tail::read_on).
  struct Parsed {
    view::tail::Read read;
    std::vector<timeline::Timed> events;
  };
  // The watched logs modified within `window` (named in `dir`), with their
  // status.
  std::vector<view::tail::Log> recent(std::chrono::nanoseconds window) const;

  MonotonicClock monotonic_;
  // The watcher of `dir`, made at the first poll, and the polls since every
  // log was last looked at. A copy keeps only the maker.
  struct Watching {
    watch::Maker make;
    std::unique_ptr<watch::Watcher> watcher;
    int polls = 0;
    explicit Watching(watch::Maker maker) : make(std::move(maker)) {}
    Watching(const Watching& other) : make(other.make) {}
    Watching& operator=(const Watching& other) {
      if (this != &other) *this = Watching(other.make);
      return *this;
    }
    Watching(Watching&&) = default;
    Watching& operator=(Watching&&) = default;
  };
  Watching watch_;
  // The names of the logs that failed at the last poll: looked at again at
  // the next whatever the watcher says.
  std::vector<std::string> again_;
  mutable std::map<std::string, Parsed> parsed_;  // by log name
};

}  // namespace remote
