// The event logs and the program's other careful file writes: appends of
// whole lines without a lock, the batch reader of a folder of logs, atomic
// replacement, create-only writes, and the symbolic-link guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event.hpp"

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
  std::vector<event::Envelope> events;               // in listing order, lines in order
  std::vector<std::filesystem::path> unreadable_files;
  std::size_t unreadable_lines = 0;
};

/// The whole content of one log as it was when read: the file mapped into
/// memory, or a copy when it can't be. Move-only.
class LogText {
 public:
  /// Reads `path`, or gives its errno (EINVAL when it is not a regular file).
  static std::expected<LogText, int> read(const std::filesystem::path& path);
  LogText(LogText&& other) noexcept;
  LogText& operator=(LogText&&) = delete;
  ~LogText();

  std::string_view text() const { return text_; }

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
  std::vector<std::string_view> lines;  // in listing order, ASCII-trimmed, blank ones left out
  std::vector<std::filesystem::path> unreadable_files;
};

/// Reads every log of `folder` whole and splits it into lines: an empty
/// result when the folder is missing, an error only when it cannot be listed.
/// A log that can't be read or is not a regular file is listed as unreadable.
std::expected<Lines, Error> load_lines(const std::filesystem::path& folder);

/// Whether a file name names a log: its extension (after the last ".", not a
/// leading one) is exactly "jsonl".
bool is_log_name(std::string_view name);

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

}  // namespace store
