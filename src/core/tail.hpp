// The incremental reader of a folder of event logs: remembers how far each
// log has been read, reads only appended bytes, takes complete lines only, and
// keeps every event read in one ordered, shared, copy-on-write list.
//
// Its names are the views' (view::tail), which read live logs with it, but
// the sharing loop reads the logs the same way and sits below the views: so
// it lives in core, beside the batch reader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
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

/// How far one log has been read, of which file, under which name.
struct Read {
  std::uint64_t offset = 0;                 // 0 or just after a "\n"
  store::FileId file;                       // the file the offset counts in
  std::shared_ptr<const std::string> name;  // the log's name, shared by its events
};

/// How far each log of a folder has been read.
using Offsets = std::map<std::filesystem::path, Read, ByBytes>;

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
/// removed, shortened or replaced by another file: `offsets` was emptied and
/// every log read from its start. On an error no offset moves (past the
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
  /// or the logs were reset (a log removed, shortened or replaced: everything
  /// is read again into a new list). On an error nothing of this poll's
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
