// The incremental reader of a folder of event logs: remembers how far each
// log has been read, reads only appended bytes, takes complete lines only, and
// keeps every event read in one ordered, shared, copy-on-write list.
//
// Also what every reader of live logs goes by: the rule by which it tells a
// log that grew from one written anew at the same device and inode (Mark,
// since), the listing of a folder's logs, and the reading of one log past
// where it was read, which never waits on a FIFO nor reads a device. Its
// names are the views' (view::tail), which read live logs with it, but the
// sharing loop's reader goes by the same rule and the same log order and sits
// below the views: so it lives in core, beside the batch reader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/store.hpp"
#include "core/timed.hpp"

namespace view::tail {

/// Orders paths by the bytes of their text: for the logs of one folder, the
/// byte order of their names. Cheaper than comparing path components.
struct ByBytes {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return a.native() < b.native();
  }
};

/// What one status call told of a log.
struct Status {
  store::FileId file;
  std::uint64_t size = 0;
  std::int64_t changed = 0;  // the status change time, in nanoseconds: unlike the
                             // modification time, no writer can put it back

  /// The fields of `status`.
  static Status of(const struct stat& status);
};

/// How many bytes before a log's read offset a Mark covers, at most: a whole
/// event line of most kinds.
inline constexpr std::size_t mark_bytes = 4096;

/// What a reader keeps of a log read up to an offset, to tell the same log
/// grown from another written at its device and inode: a file system hands
/// a freed inode to the next new file, so a log removed and written again,
/// renamed over twice, or rewritten in place may keep both. A digest of the
/// bytes, not the bytes: a reader may follow tens of thousands of logs.
struct Mark {
  store::FileId file;        // the file the offset counts in
  std::int64_t changed = 0;  // its status change time when it was looked at
  std::uint32_t end = 0;     // how many bytes before the offset `digest` covers
  std::uint64_t digest = 0;  // of those bytes

  /// The mark of a log with status `status` read up to the end of `before`
  /// then `read`, which together hold the bytes just before that offset
  /// (mark_bytes of them, or all the log's when it holds fewer).
  static Mark of(const Status& status, std::string_view before, std::string_view read);
  /// Whether `before`, the `end` bytes before the offset as the log holds
  /// them now, are those marked.
  bool ends(std::string_view before) const;
};

/// What a log's status tells of it since it was read up to some offset.
enum class Since {
  unchanged,  // nothing new to read
  changed,    // grown or touched: the same log when its bytes before the offset
              // still are the ones marked (Mark::ends), else one written anew
  replaced,   // another file, or shorter than what was read: written anew
};

/// The rule: what `status` tells of a log read up to `offset` and marked
/// `mark` then. A log written anew is read again from its start (read_on
/// reads by it).
Since since(const Mark& mark, std::uint64_t offset, const Status& status);

/// How far one log has been read, of which file, under which name.
struct Read {
  std::uint64_t offset = 0;                 // 0 or just after a "\n"
  Mark mark;                                // of the file the offset counts in
  std::shared_ptr<const std::string> name;  // the log's name, shared by its events
                                            // (none kept by a reader that doesn't
                                            // hand it on)
};

/// How far each log of a folder has been read.
using Offsets = std::map<std::filesystem::path, Read, ByBytes>;

/// One log of a folder as listed: its name and its status (links followed),
/// or why it can't be read.
struct Log {
  std::string name;
  Status status;                    // a default one when the status call failed
  std::optional<store::Error> bad;  // the status call's error, or the log is no
                                    // regular file: EISDIR for a folder, else
                                    // EINVAL "not a regular file"
};

/// The log `name` of the folder open as `dir`, looked at now; none when
/// nothing is there (removed since it was listed, a link to nothing).
std::optional<Log> look_at(int dir, const char* name);

/// The logs of `folder` (as store::list_logs lists them), in byte order of
/// their names; empty when the folder is missing.
std::expected<std::vector<Log>, store::Error> list_logs(const std::filesystem::path& folder);

/// How far `offsets` (kept of the logs of `folder`) says each of `logs`
/// (listed from `folder`, in name order) was read: null for one it doesn't
/// hold.
std::vector<const Read*> reads_of(const std::filesystem::path& folder,
                                  const std::vector<Log>& logs, const Offsets& offsets);

/// What read_on read of one log.
struct Past {
  bool anew = false;         // it was written anew since it was read up to the
                             // offset given: read it from its start or nothing
                             // (see Anew)
  std::uint64_t offset = 0;  // how far it is read then: just after its last "\n"
  Mark mark;                 // of the file, at `offset`
  std::size_t size = 0;      // how many bytes were read: from the offset given
                             // up to `offset`
};

/// What read_on does with a log written anew since it was read.
enum class Anew {
  read_from_start,  // reads it from its start
  read_nothing,     // reads nothing of it: the caller reads every log again
};

/// Reads the log `log`, listed from `folder`, on by the rule (since) from
/// where `was` tells it was read up to (null: not read yet, so from its
/// start): none when it is unchanged, else appends its complete lines past
/// that offset to `into`, reading no further than the size listed; one
/// written anew (another file, shorter, or its bytes before the offset not
/// those marked) is read as `anew` says, and Past::anew tells so. Opens it
/// without blocking and reads it only if it is a regular file (links
/// followed): a FIFO or a device in its place is an error (EINVAL "not a
/// regular file"; EISDIR for a folder), never a wait or an endless read; a
/// log listed as bad is its error. `before` is room to read the marked bytes
/// into. Builds no path for an unchanged log. On an error `into` is as it was.
std::expected<std::optional<Past>, store::Error> read_on(const std::filesystem::path& folder,
                                                         const Log& log, const Read* was,
                                                         Anew anew, std::string& before,
                                                         std::string& into);

/// Appends to `into` the first `offset` bytes of the log at `path`, read
/// before up to `offset` and marked `mark`: the bytes a reader read of it.
/// An error (ESTALE) when it was written anew since, so they aren't those
/// (another file, shorter, or its bytes before the offset not those marked),
/// or as read_on's when the log can't be opened. On an error `into` is as it
/// was.
std::expected<void, store::Error> read_again(const std::filesystem::path& path,
                                             std::uint64_t offset, const Mark& mark,
                                             std::string& into);

/// Bytes read of one log: a copy, or the whole log mapped when it was read
/// from its start, which costs less than copying it. Move-only.
class Chunk {
 public:
  explicit Chunk(std::string copy);
  explicit Chunk(store::LogText mapped);
  Chunk(Chunk&& other) noexcept;
  Chunk& operator=(Chunk&&) = delete;

  /// The bytes kept.
  std::string_view text() const { return text_; }
  /// Keeps the first `size` bytes only.
  void cut(std::size_t size) { text_ = text_.substr(0, size); }
  /// Where line `line` of the text (a view into it) was read.
  timeline::Source source_of(std::string_view line) const {
    return {log, offset + static_cast<std::uint64_t>(line.data() - text_.data())};
  }

  /// The name of the log read, and where in it the bytes start.
  std::shared_ptr<const std::string> log;
  std::uint64_t offset = 0;

 private:
  std::variant<std::string, store::LogText> bytes_;
  std::string_view text_;
};

/// The logs that readings leave out because they can't be read (a folder
/// named like a log, a link to a FIFO or a device), for a reader that goes on
/// without them.
struct LeftOut {
  std::vector<std::filesystem::path> now;    // by the latest reading, in name order
  std::vector<std::filesystem::path> fresh;  // of those, ones the reading before read or
                                             // didn't see: to be told of, then cleared

  /// The fresh ones, taken: the next reading tells of none of them again.
  std::vector<std::filesystem::path> take_fresh() { return std::exchange(fresh, {}); }
};

/// The complete lines appended to the logs of `folder` past `offsets`, one
/// text per log that grew (in byte order of the names, without the last
/// "\n"), and `offsets` moved past them. `reset` tells that a log was
/// removed, shortened, replaced by another file or written anew (see
/// since): `offsets` was emptied and every log read from its start. On an error no offset moves (past the
/// reset), so the next reading reads the same lines again; with `left_out` a
/// log that can't be read is left out instead, noted there, and tried again
/// next time.
std::expected<std::vector<Chunk>, store::Error> read_appended(
    const std::filesystem::path& folder, Offsets& offsets, LeftOut* left_out, bool& reset);

/// The lines of `text` that aren't blank.
std::vector<std::string_view> lines_of(std::string_view text);

/// The reader of one events folder. Not locked: one thread at a time.
class Tail {
 public:
  /// A reader of `folder` that has read nothing yet.
  explicit Tail(std::filesystem::path folder);

  /// Reads what was appended since the last poll. True when events were added
  /// or the logs were reset (a log removed, shortened, replaced or written
  /// anew: everything is read again into a new list). On an error nothing of this poll's
  /// reading is kept, so the next poll reads the same lines again (see
  /// skip_unreadable).
  std::expected<bool, store::Error> poll();

  /// The events folder.
  std::filesystem::path folder;
  /// When set, a log that can't be read (a folder named like one) is left
  /// out of the poll, noted in left_out, and tried again on the next,
  /// instead of failing it.
  bool skip_unreadable = false;
  LeftOut left_out;
  /// Every event read since the last reset, in timeline::sort order, each
  /// with its source. Take a
  /// copy of the pointer to keep a list: a poll never changes a list that
  /// someone else holds, it copies it first.
  std::shared_ptr<std::vector<timeline::Timed>> events;
  /// Where the last poll that answered true changed the list: the events
  /// before this place are those of the list before it, in the same order.
  std::size_t changed_from = 0;
  /// How far each log was read.
  Offsets offsets;
};

}  // namespace view::tail
