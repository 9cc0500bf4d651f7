// What the program knows of the Claude desktop app's sessions: the app's
// session files, read and cached by modification time; the status
// "input_required" appended to a session's log when the app shows the
// session blocked while its log says idle; and the app links that reopen
// sessions in Claude's desktop app or in the ChatGPT app (Codex threads).
//
// Nothing of the apps' files is ever written. A missing, unreadable or
// malformed file gives nothing, and nothing here reports an error.
//
// The names are the web viewer's (view::desktop), which refreshes the apps'
// states, but the sharing loop adds them to its logs too and sits below the
// views, and the reader uses the adapters' readers of the agents' files: so
// it lives in hook, beside them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/timed.hpp"

namespace view::desktop {

/// Bytes read at most from the end of a session's log.
inline constexpr std::size_t log_tail = 262'144;
/// The adapter tag of the status events written from the app's state.
inline constexpr std::string_view adapter_tag = "claude-app@1";
/// The originator that a rollout of a thread started by the ChatGPT app names.
inline constexpr std::string_view codex_desktop_originator = "Codex Desktop";

/// One session of the desktop app.
struct AppSession {
  std::string cli_session_id;          // the Claude Code session id
  std::string session_id;              // the app's own id, "local_..."
  std::optional<std::string> summary;  // what it waits for; only when blocked

  bool operator==(const AppSession&) const = default;
};

/// A session file as the last rescan found it.
struct SessionFile {
  std::optional<std::filesystem::file_time_type> modified;  // none when unknown
  std::optional<AppSession> session;  // none: unreadable, invalid or archived

  bool operator==(const SessionFile&) const = default;
};

/// The app's session folder below the home folder ("Library/Application
/// Support/Claude/claude-code-sessions"); none without a home folder.
std::optional<std::filesystem::path> sessions_dir();

/// The session of one session file's text; none when it isn't a JSON object,
/// is archived, or lacks a valid "sessionId" or "cliSessionId".
std::optional<AppSession> parse_session(std::string_view text);

/// Whether the latest "status", "session.started" or "session.ended" line
/// for `node` in `log_text` is a status whose state is "idle".
bool latest_is_idle(std::string_view log_text, std::string_view node);

/// The desktop apps' sessions, for a long-running reader. Not locked: the
/// holder makes one call at a time.
struct Desktop {
  /// A reader of the app's folder under the home folder; reads nothing yet.
  /// `codex_app` says whether Codex threads get ChatGPT app links.
  explicit Desktop(bool codex_app);

  /// Finds the session files again, reading only those whose modification
  /// time changed or is unknown.
  void rescan();

  /// Rescans, then appends "input_required" with the app's text to the log
  /// (in `events`) of every session the app shows blocked whose log's latest
  /// state is idle. Logs that don't exist are left alone.
  void record_changes(const std::filesystem::path& events);

  /// Looks up the Codex threads new in `events` (when `codex_app` is set),
  /// rescans, and rebuilds `links`; true when `links` changed.
  bool poll(std::span<const timeline::Timed> events);

  std::optional<std::filesystem::path> dir;             // the app's session folder
  std::map<std::filesystem::path, SessionFile> sessions;  // by path, from the last rescan
  bool codex_app = false;                               // look up Codex threads
  std::map<std::string, bool> codex_threads;  // top-level Codex node -> started by the app
  std::size_t events_seen = 0;                // events the last Codex check went through
  std::map<std::string, std::string> links;   // node id -> app link, from the last poll
};

/// Appends the desktop apps' states to the logs of `events`: the Claude
/// app's blocked sessions (desktop.record_changes), then the Cursor app's
/// archived chats and the chats it shows waiting.
void record_app_states(Desktop& desktop, const std::filesystem::path& events);

}  // namespace view::desktop
