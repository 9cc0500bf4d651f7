/*
 * Reads the desktop app's session files, which sit two folder levels below sessions_dir(), and
 * caches each parsed AppSession by path and modification time. From that cache come two results: a
 * waiting status line appended to a session's event log when the app shows the session blocked but
 * the log's latest state is idle, and a map from node id to the app link that reopens the session.
 * Codex thread links come from the session.started events passed to poll instead; each such thread
 * is looked up once and its answer is kept in codex_threads. A Desktop holds the cache between
 * calls, and record_changes and poll each rescan before they read it.
 */
#include "hook/desktop.hpp"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "core/agents.hpp"
#include "core/event.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "hook/adapter/adapter.hpp"
#include "hook/adapter/codex.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_app.hpp"
#include "hook/resume.hpp"

namespace view::desktop {

namespace fs = std::filesystem;

namespace {

// A file name counts only when it is valid UTF-8, starts with "local_" and ends with ".json":
// "local_ab.json" passes, but "local_ab.json.tmp" does not.
bool session_file_name(const fs::path& path) {
  const std::string name = path.filename().native();
  return json::valid_utf8(name) && name.starts_with("local_") && name.ends_with(".json");
}

// 1 to 128 ASCII letters, digits, "_" or "-": a Claude Code session id.
bool cli_id_form(std::string_view id) {
  // For example, "abc-123_X" passes, while "abc.1" fails on the dot and an id of 129 characters
  // fails on its length.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Null both when the key is missing and when its value isn't a string.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = json::member(v, key);
  return m ? json::string_at(*m) : nullptr;
}

// The trimmed text of `key` in `v` when it is a text with more than white
// space in it.
std::optional<std::string_view> filled_text(const json::Value& v, std::string_view key) {
  const std::string* s = text_member(v, key);
  if (s == nullptr) return std::nullopt;
  // The view points into the string held by `v`, so it lives only as long as that JSON value.
  std::string_view trimmed = text::trim(*s);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// What the app says a blocked session waits for; none when the session isn't
// blocked or the summary describes an earlier answer than the last one.
std::optional<std::string> blocked_summary(const json::Value& file) {
  const json::Value* summary = json::member(file, "postTurnSummary");
  if (summary == nullptr) return std::nullopt;
  const json::Value* for_answer = json::member(file, "postTurnSummaryFor");
  const json::Value* last_answer = json::member(file, "lastAssistantUuid");
  // The two markers must be present together or absent together; a file with only one of them
  // gives no summary.
  if ((for_answer == nullptr) != (last_answer == nullptr)) return std::nullopt;
  // When both are present they must be equal, so a summary written for an earlier answer is
  // treated as stale.
  if (for_answer != nullptr && *for_answer != *last_answer) return std::nullopt;
  const std::string* category = text_member(*summary, "status_category");
  // The category is compared after trimming, so " blocked " also counts.
  if (category == nullptr || text::trim(*category) != "blocked") return std::nullopt;
  // "needs_action" is preferred, and "status_detail" is used only when the former is missing or
  // blank.
  auto words = filled_text(*summary, "needs_action");
  if (!words) words = filled_text(*summary, "status_detail");
  if (!words) return std::nullopt;
  // The text is cut to 200 characters.
  return event::truncate_chars(*words, 200);
}

std::optional<AppSession> read_session(const fs::path& path) {
  // Only a regular file: a device in a session file's place (a link to
  // /dev/zero) would be read without end.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // A file that can't be read gives no session, as a malformed one does.
  auto text = store::read_text(path);
  if (!text) return std::nullopt;
  return parse_session(*text);
}

// The status line that marks `node` as waiting for the person.
std::string waiting_line(const std::string& node, const std::string& summary) {
  // The draft carries the InputRequired state together with the app's summary text.
  auto draft = event::Draft::make(
      node, event::Status{event::State::InputRequired, summary, std::nullopt, false});
  event::Source source{std::string(agents::claude_code.provider), std::nullopt,
                       std::string(adapter_tag)};
  // The system clock, not the override that tests of the hook path set: these
  // lines are written by long-running readers at the moment they see a change.
  auto stamped = event::stamp({std::move(draft)}, source, std::chrono::system_clock::now());
  // Only one draft goes in, so front() takes its envelope; the newline makes each append a whole
  // log line.
  return event::to_line(stamped.front()) + "\n";
}

}  // namespace

std::optional<fs::path> sessions_dir() {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "Claude" / "claude-code-sessions";
}

// A file is rejected unless it is a JSON object, the only archived value that drops it is a
// boolean true, the app id must form an app link and the CLI id must pass cli_id_form.
std::optional<AppSession> parse_session(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  if (adapter::json_bool_at(*value, {"isArchived"}) == true) return std::nullopt;
  const std::string* session_id = text_member(*value, "sessionId");
  if (session_id == nullptr || !resume::claude_app_link(*session_id)) return std::nullopt;
  const std::string* cli_id = text_member(*value, "cliSessionId");
  if (cli_id == nullptr || !cli_id_form(*cli_id)) return std::nullopt;
  return AppSession{*cli_id, *session_id, blocked_summary(*value)};
}

// Walks the log backwards one line at a time, so the newest matching line decides. For "A\nB\n"
// (size 4) the first line read is the empty one after the last newline, then "B", then "A", and
// the loop ends at the top.
bool latest_is_idle(std::string_view log_text, std::string_view node) {
  std::size_t end = log_text.size();
  for (;;) {
    // The end == 0 guard keeps end - 1 from wrapping around when the remaining text is empty.
    std::size_t newline = end == 0 ? std::string_view::npos : log_text.rfind('\n', end - 1);
    std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = log_text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines that don't parse are skipped. This covers the first line of a tail read, which may
    // start in the middle of a line.
    if (auto value = json::parse(line); value && value->is_object()) {
      const std::string* type = text_member(*value, "type");
      const std::string* line_node = text_member(*value, "node");
      if (type != nullptr && line_node != nullptr && *line_node == node) {
        if (*type == "status") {
          const json::Value* data = json::member(*value, "data");
          const std::string* state = data ? text_member(*data, "state") : nullptr;
          // The first matching status line decides: it is idle only when data.state is exactly
          // "idle".
          return state != nullptr && *state == "idle";
        }
        // A newer start or end of the session means the status that comes before it no longer
        // applies.
        if (*type == "session.started" || *type == "session.ended") return false;
      }
    }
    if (newline == std::string_view::npos) return false;
    end = newline;
  }
}

// The folder is worked out once here, and nothing is read until the first rescan.
Desktop::Desktop(bool codex_app) : dir(sessions_dir()), codex_app(codex_app) {}

void Desktop::rescan() {
  if (!dir) return;
  // Every rescan builds a new map, so files that have disappeared drop out of `sessions`.
  std::map<fs::path, SessionFile> found;
  for (const fs::path& folder : paths::list_dir(*dir)) {
    if (!store::folder_at(folder)) continue;
    for (const fs::path& subfolder : paths::list_dir(folder)) {
      if (!store::folder_at(subfolder)) continue;
      for (const fs::path& file : paths::list_dir(subfolder)) {
        if (!session_file_name(file)) continue;
        SessionFile entry;
        std::error_code ec;
        // When the modification time can't be read, `modified` stays empty, and the file is read
        // again on every rescan.
        auto modified = fs::last_write_time(file, ec);
        if (!ec) entry.modified = modified;
        // extract takes the old entry out of the map, so a cached session can be moved into the
        // new map without a copy.
        auto old = sessions.extract(file);
        if (!old.empty() && old.mapped().modified && entry.modified &&
            *old.mapped().modified == *entry.modified)
          entry.session = std::move(old.mapped().session);
        else
          entry.session = read_session(file);
        found.insert_or_assign(file, std::move(entry));
      }
    }
  }
  sessions = std::move(found);
}

void Desktop::record_changes(const fs::path& events) {
  rescan();
  for (const auto& [path, file] : sessions) {
    // Only sessions that the app shows blocked carry a summary.
    if (!file.session || !file.session->summary) continue;
    const AppSession& session = *file.session;
    std::string node = agents::node_id(agents::claude_code, session.cli_session_id);
    fs::path log =
        events / (paths::file_key(agents::claude_code.provider, session.cli_session_id) + ".jsonl");
    // A session the hooks never recorded has no log, and gets none.
    auto tail = store::read_tail(log, log_tail);
    if (!tail || !latest_is_idle(*tail, node)) continue;
    // A failed append is dropped: the log still ends idle, so the next call
    // tries again.
    if (!store::make_dirs(events)) continue;
    (void)store::append(log, waiting_line(node, *session.summary));
  }
}

bool Desktop::poll(std::span<const timeline::Timed> events) {
  // The Codex scan goes over every event again whenever the count differs from the last call;
  // threads already in codex_threads are skipped.
  if (codex_app && events.size() != events_seen) {
    for (const timeline::Timed& timed : events) {
      if (!timed.event) continue;
      const event::Envelope& e = *timed.event;
      // Only session starts of top-level Codex nodes (no "/" in the node) that haven't been seen
      // before are looked at.
      if (e.type != "session.started" || !agents::id_in(agents::codex, e.node) ||
          e.node.find('/') != std::string::npos || codex_threads.contains(e.node))
        continue;
      auto payload = event::Payload::parse(e.type, e.data);
      const auto* start = payload.get<event::SessionStarted>();
      if (start == nullptr) continue;  // looked at again at the next check
      bool from_app = false;
      // from_app stays false when there is no transcript path or its metadata can't be read. That
      // answer is recorded, and the thread is never checked again.
      if (start->transcript_path)
        if (auto meta = adapter::codex::session_meta(*start->transcript_path)) {
          const std::string* originator = text_member(*meta, "originator");
          from_app = originator != nullptr && *originator == codex_desktop_originator;
        }
      codex_threads.emplace(e.node, from_app);
    }
    events_seen = events.size();
  }

  rescan();

  // The link map is rebuilt in full on each poll, so sessions that have gone also lose their
  // links.
  std::map<std::string, std::string> fresh;
  for (const auto& [path, file] : sessions) {
    if (!file.session) continue;
    if (auto link = resume::claude_app_link(file.session->session_id))
      fresh.insert_or_assign(agents::node_id(agents::claude_code, file.session->cli_session_id),
                             std::move(*link));
  }
  for (const auto& [node, from_app] : codex_threads) {
    const auto thread = agents::id_in(agents::codex, node);
    // Only threads that the app started get an app link.
    if (!from_app || !thread) continue;
    if (auto link = resume::codex_app_link(*thread))
      fresh.insert_or_assign(node, std::move(*link));
  }
  // The comparison of the whole map is what tells the caller whether to refresh.
  bool changed = fresh != links;
  links = std::move(fresh);
  return changed;
}

void record_app_states(Desktop& desktop, const std::filesystem::path& events) {
  // The Claude app's sessions are handled first. The Cursor calls' results are ignored, so a
  // failure in one doesn't stop the other.
  desktop.record_changes(events);
  (void)adapter::cursor::mark_archived(events);
  (void)adapter::cursor::mark_waiting(events);
}

}  // namespace view::desktop
