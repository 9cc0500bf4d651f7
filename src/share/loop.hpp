// The work of `watch-remote`: choose what to share, make sure no other run
// shares it, find a login, open a live log on the site (a new one, or the
// last share carried on), then once a second read what the agents appended,
// send it in batches at the live log's offset, send a heartbeat once a
// minute, let the site trim what newer keyframes made useless, and keep
// going through network failures. The monotonic clock and the sleeps come
// from a Timing, so tests drive the cycles without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/store.hpp"
#include "hook/desktop.hpp"
#include "share/account.hpp"
#include "share/client.hpp"
#include "share/lines.hpp"
#include "share/shares.hpp"
#include "share/stream.hpp"

namespace remote {

/// What to share and how.
struct Options {
  std::filesystem::path data;          // the data folder
  std::string url;                     // the site
  std::optional<std::string> session;  // none: every session
  bool fresh = false;                  // start a new share
  bool logout = false;
  bool background = false;  // started at login: wait, and pause quietly without a login
};

/// The monotonic clock and the sleeps of a run.
struct Timing {
  MonotonicClock now;
  std::function<void(std::chrono::seconds)> sleep;
  /// The steady clock and real sleeps.
  static Timing real();
};

/// The largest batch sent at once (a single longer line goes alone).
inline constexpr std::size_t max_batch = 262'144;

/// A pending trim of the site's copy and its back-off.
struct TrimState {
  bool pending = false;
  std::uint64_t before = 0;
  std::chrono::seconds delay{0};
  std::optional<Instant> due;  // none: at once
  bool gave_up = false;
};

/// Trims the site's copy when one is armed and due: backs off on a
/// transient failure, gives up for the run when refused; the message of a
/// trim answered "gone", which ends the run.
std::optional<std::string> trim_when_due(TrimState& trim, const Client& client,
                                         const LiveLog& log, Instant now);

/// The message shown when sharing at login has no usable login.
std::string login_paused(std::string_view site, std::string_view reason);

/// "reading {path}: {error}".
std::string read_error(const std::filesystem::path& path, const store::Error& error);

/// `text` as a quoted string for messages: \" \\ \n \t \r escaped, other
/// control characters as \u{hex}.
std::string quote_text(std::string_view text);

/// The length of the next batch of `stream`'s pending bytes: never past the
/// next keyframe mark, ending at a line end, at most max_batch unless it is
/// one line.
std::size_t cut_batch(const Stream& stream);

/// Takes a batch of `n` bytes that the site accepted at `at` off the
/// stream; a batch that began at a keyframe mark arms `trim` (unless
/// `arm_trim` is off). Whether a trim was armed.
bool accept_batch(Stream& stream, std::size_t n, std::uint64_t at, TrimState& trim,
                  bool arm_trim = true);

/// One run of sharing, from its start-up to the cycles.
class Sharer {
 public:
  /// Start-up: scope, single-sharer test, login, the first read, the live
  /// log opened, the share saved and announced. None when the run ends
  /// normally here (another sharer, a paused login, a logout).
  static std::expected<std::optional<Sharer>, std::string> start(const Options& options,
                                                                 Timing timing);

  /// One cycle: refresh the apps' states, heartbeat, send, trim, sleep a
  /// second, read. An error ends the run.
  std::expected<void, std::string> cycle();

  /// The site's live log this run shares to.
  const LiveLog& handle() const { return handle_; }
  /// The bytes the site's copy of the log holds.
  std::uint64_t offset() const { return offset_; }

 private:
  Sharer(const Options& options, Timing timing);
  // Opens the live log: carries the saved share on, or creates one. False
  // when the run ends normally (a paused login in the background).
  std::expected<bool, std::string> open(const std::string& first, const std::optional<SavedShare>& saved);
  std::expected<void, std::string> send();
  std::uint64_t whole_seconds_since(std::optional<Instant> then) const;

  Timing timing_;
  std::string site_;
  std::filesystem::path data_, events_;
  std::optional<std::string> target_;
  std::string label_;
  std::filesystem::path share_path_;
  bool background_ = false;
  Client client_;
  account::Account login_;
  Lines lines_;
  Stream stream_;
  LiveLog handle_;
  std::uint64_t offset_ = 0;
  SavedShare share_;
  TrimState trim_;
  Instant last_send_{};
  std::optional<Instant> last_refresh_, last_heartbeat_;
  std::uint64_t failure_delay_ = 0;
  bool retry_ = false;
  std::size_t retry_length_ = 0;
  bool poll_error_ = false;
  view::desktop::Desktop desktop_{false};
};

/// Shares until killed or an error ends the run; returns normally only
/// when start-up ends it so.
std::expected<void, std::string> run(const Options& options, Timing timing = Timing::real());

}  // namespace remote
