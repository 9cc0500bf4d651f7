// The event logs and the program's other careful file reads and writes:
// appends of whole lines without a lock, the batch reader of a folder of
// logs, regular files opened without blocking and read whole or by their
// tail, atomic replacement, create-only writes, the symbolic-link guard, and
// the Files interface through which adapters reach other programs' files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.hpp"

struct stat;

namespace store {

/// An I/O error: the operating system's error number with its text, or one of
/// our own messages (code 0, or EINVAL for invalid input).
struct Error {
  int code = 0;
  std::string message;

  /// The error of the operating system's error number `code`.
  static Error os(int code);
  /// The message as shown to users.
  const std::string& text() const { return message; }
};

using Result = std::expected<void, Error>;

/// Which file a name led to when it was looked at: its device and inode. A
/// log replaced by another file (one renamed over it) has another.
using FileId = std::pair<std::uint64_t, std::uint64_t>;

/// The FileId in a file's status.
FileId file_id(const struct stat& status);

/// Whether `path` holds a NUL byte. The system reads a path only up to its
/// first one, so such a path (a logged text, say) would name another file:
/// every function here refuses it with EINVAL, and code that hands a path
/// to the system itself checks with this first.
bool has_nul(const std::filesystem::path& path);

/// Whether anything stands at `path`: a file, a folder, a link (one that
/// leads nowhere too) or anything else; links are not followed. False for a
/// path with a NUL byte.
bool anything_at(const std::filesystem::path& path);

/// Whether a folder stands at `path`, a link to one followed. False for a
/// path with a NUL byte.
bool folder_at(const std::filesystem::path& path);

/// A regular file open for reading, closed when this goes. The open never
/// blocks (a FIFO in the file's place can't stall it) and the type is checked
/// on the descriptor that is then read, so nothing put in its place between
/// the check and the read is read. Move-only.
class File {
 public:
  /// Opens `path` if it is a regular file, else gives its errno (EINVAL when
  /// something else is in its place: a FIFO, a device that never ends, a
  /// socket, a folder; its file type then goes to `*found` when given).
  static std::expected<File, int> open(const std::filesystem::path& path,
                                       unsigned* found = nullptr);
  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  ~File();

  /// The open descriptor.
  int fd() const { return fd_; }
  /// The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  /// Hands the bytes from the file offset to the end to `chunk`, in reads of
  /// up to 64 KiB; false on a read error.
  bool read_chunks(const std::function<void(std::string_view)>& chunk) const;
  /// The bytes from the file offset to the end, read in one buffer sized for
  /// `expected` bytes, or the read's errno; EFBIG once more than `limit`
  /// bytes come.
  std::expected<std::string, int> read_rest(std::size_t expected,
                                            std::size_t limit = SIZE_MAX) const;

 private:
  File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

/// The most that read_whole reads: far more than any settings file, saved
/// login or share holds.
inline constexpr std::size_t max_whole_file = std::size_t{16} << 20;

/// The text of the regular file at `path` (invalid UTF-8 replaced), read as
/// read_whole reads it; none when read_whole refuses it (nothing there,
/// something else in its place, more than max_whole_file bytes).
std::optional<std::string> read_text(const std::filesystem::path& path);

/// The bytes of a user's file (an agent's settings or hooks file, Codex's
/// config.toml, a saved login or share, any other file read whole) at
/// `path`, links followed, read whole as they are. The open never blocks, and the file is refused unless it is a
/// regular file of at most max_whole_file bytes, so a FIFO or a device in its
/// place can neither stall the program nor fill its memory. The error's code
/// is the errno (ENOENT: nothing there; EINVAL: not a regular file; EFBIG:
/// too large) and its message, without the path, says what the file is.
std::expected<std::string, Error> read_whole(const std::filesystem::path& path);

/// The text of the last `limit` bytes of the regular file at `path` (invalid
/// UTF-8 replaced), from the first whole line in them on; the whole text when
/// the file holds no more than `limit` bytes. None as for read_text.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t limit);

/// The text of `bytes` read from a file (invalid UTF-8 replaced); when `cut`
/// (they start after the file's start), from the first whole line on, and
/// whole when no line break ends a first line.
std::string text_of(std::string bytes, bool cut);

/// Appends `bytes` (complete lines) to the file at `path` in one write,
/// creating it with mode 0600; the folder must exist. When the file ended
/// in a fragment of a line, the first line is written again after a line
/// break. No lock, no sync, and never a wait (a FIFO without a reader is an
/// error).
Result append(const std::filesystem::path& path, std::string_view bytes);

/// Creates `path` and every missing folder above it with mode 0700 (less the
/// umask); succeeds when it already is a folder.
Result make_dirs(const std::filesystem::path& path);

/// What load_events read from a folder of logs.
struct Loaded {
  std::vector<event::Envelope> events;               // by log name, lines in order
  std::vector<std::filesystem::path> unreadable_files;
  std::size_t unreadable_lines = 0;
};

/// The whole content of one log as it was when read: the file mapped into
/// memory, or a copy when it can't be. Move-only.
class LogText {
 public:
  /// Reads `path`, or gives its errno (EINVAL when it is not a regular file).
  static std::expected<LogText, int> read(const std::filesystem::path& path);
  /// Reads `file` from its start up to its size when it was opened, or gives
  /// the errno.
  static std::expected<LogText, int> read(const File& file);
  LogText(LogText&& other) noexcept;
  LogText& operator=(LogText&&) = delete;
  ~LogText();

  std::string_view text() const { return text_; }
  /// Whether the text is the file mapped into memory, not a copy.
  bool mapped() const { return mapped_; }

 private:
  LogText() = default;
  std::string copy_;
  std::string_view text_;
  bool mapped_ = false;
};

/// The lines of every log of a folder, each file read whole in one piece.
/// A mapped log that another process cuts short meanwhile reads as NUL bytes
/// past its new end (never valid JSON) for as long as this lives; lines are
/// to be read by one thread at a time.
struct Lines {
  std::deque<LogText> texts;  // the files' contents; never moved once read
  std::vector<std::string_view> lines;  // by log name, ASCII-trimmed, blank ones left out
  std::vector<std::filesystem::path> unreadable_files;

  /// The size of the texts, in bytes.
  std::size_t text_bytes() const;
};

/// Gives the system back the memory of the mapped logs of a Lines as their
/// lines are read for the last time, a page once no line on it is left (logs
/// of a few pages: those mapped side by side together, once all are done),
/// for a reader that goes through the lines once in any order. Only advice:
/// a page given back is read again from its file if it is touched again.
class Spent {
 public:
  /// Follows `lines`, which must outlive it.
  explicit Spent(const Lines& lines);

  /// Line `i` of the lines won't be read again.
  void done(std::size_t i);

 private:
  struct Log {
    const char* base = nullptr;  // the mapped text; null when it is a copy
    std::size_t first_page = 0;  // in readers_
    std::size_t pages = 0;
    std::size_t kept = 0;        // its pages from here on are still held
    std::size_t free = 0;        // and those before this one are free
    std::size_t pending = 0;     // its lines not done
    std::size_t block = SIZE_MAX;  // of a few pages: its block, if any
  };
  // Logs of a few pages mapped side by side, given back in one call.
  struct Block {
    const char* start = nullptr;
    std::size_t pages = 0;
    std::size_t pending = 0;  // its logs not done
  };
  void give_back(Log& log, std::size_t to);
  // Puts `log`, a log of a few pages whose text is `text`, in a block.
  void join_block(Log& log, std::string_view text);

  const Lines& lines_;
  std::size_t page_ = 0;
  std::vector<std::size_t> first_line_;  // per log, the index of its first line
  std::vector<Log> logs_;                // in the order of lines_.texts
  std::vector<std::uint32_t> readers_;   // per page, its lines not done
  std::vector<Block> blocks_;
};

/// Reads every log of `folder` whole, in the byte order of their names, and
/// splits it into lines: an empty result when the folder is missing, an error
/// only when it cannot be listed. A log that can't be read or is not a
/// regular file is listed as unreadable.
std::expected<Lines, Error> load_lines(const std::filesystem::path& folder);

/// Whether a file name names a log: its extension (after the last ".", not a
/// leading one) is exactly "jsonl".
bool is_log_name(std::string_view name);

/// Lists the logs of `folder` (the names is_log_name accepts): hands `each`
/// the folder, open as `dir`, and the name of each log, in the folder's own
/// order. Nothing is listed when the folder is missing; an error when it
/// can't be read or its path holds a NUL byte.
Result list_logs(const std::filesystem::path& folder,
                 const std::function<void(int dir, const char* name)>& each);

/// Hands `each` the folder `folder`, open as `dir`, and each of `names`, in
/// their order, without listing it: opened as list_logs opens it, so nothing
/// is handed when the folder is missing, and it is an error when it can't be
/// read or its path holds a NUL byte.
Result look_in_logs(const std::filesystem::path& folder, const std::vector<std::string>& names,
                    const std::function<void(int dir, const char* name)>& each);

/// Reads every log of `folder` whole: an empty result when the folder is
/// missing, an error only when it cannot be listed.
std::expected<Loaded, Error> load_events(const std::filesystem::path& folder);

/// Replaces `target` by a new file holding `bytes`: written beside it, given
/// `mode` (else 0600), fully synced, then renamed over it. On failure the
/// target is untouched.
Result write_atomic_with(const std::filesystem::path& target, std::string_view bytes,
                         std::optional<unsigned> mode = std::nullopt);

/// write_atomic_with with the temporary name's process id and time given, so
/// that tests can predict the names.
Result write_atomic_stamped(const std::filesystem::path& target, std::string_view bytes,
                            std::optional<unsigned> mode, long pid, std::uint64_t nanos);

/// Creates `path` (which must not exist: EEXIST otherwise) holding `bytes`,
/// with `mode` less the umask; a failed write removes it again.
Result write_new(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

/// Succeeds when `path` lies under `root` (compared by components, with no
/// ".." below the root) and no existing component below `root` is a symbolic
/// link; `root` itself is not examined.
Result refuse_links(const std::filesystem::path& root, const std::filesystem::path& path);

/// The file operations code reading other programs' files goes through, so
/// that its tests can put files of their own in place of the disk's.
class Files {
 public:
  /// As store::read_text.
  virtual std::optional<std::string> read_text(const std::filesystem::path& path) const = 0;
  /// As store::read_tail.
  virtual std::optional<std::string> read_tail(const std::filesystem::path& path,
                                               std::size_t limit) const = 0;
  /// Hands the bytes of the regular file at `path` to `chunk` in order, as
  /// they are read (raw, a piece at a time); false when it can't be opened
  /// or read, or something else is in its place.
  virtual bool read_chunks(const std::filesystem::path& path,
                           const std::function<void(std::string_view)>& chunk) const = 0;
  /// Whether anything (a link is followed) is at `path`.
  virtual bool exists(const std::filesystem::path& path) const = 0;
  /// As write_atomic_with.
  virtual Result write_atomic(const std::filesystem::path& target, std::string_view bytes,
                              std::optional<unsigned> mode) const = 0;

 protected:
  ~Files() = default;
};

/// The files on disk; built at compile time, so using it costs no start-up work.
const Files& disk();

}  // namespace store
