// The states of Cursor chats that no hook reports, written into the chats'
// own logs by the long-running processes: approvals and questions the app
// shows, chats archived in the app, and the names of cloud agents. The lines
// carry the adapter tag "cursor-app@1".
//
// The marking keeps no memory of its own: before each append it reads the
// tail of the chat's log and decides from the last line that says something
// of the chat's state, so that one process never appends the same mark twice
// in a row. It takes no lock: two processes deciding at once may both append.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "hook/adapter/cursor_app.hpp"
#include "core/event.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_cloud.hpp"
#include "hook/adapter/cursor_store.hpp"

namespace adapter::cursor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// How much of a log's end the marking reads.
constexpr std::size_t log_tail = 65'536;
/// Only logs written this recently are looked at.
constexpr auto recent_window = 1800s;

constexpr std::string_view approval_summary = "Waiting for your approval";
constexpr std::string_view question_summary = "Asks you a question";

/// Calls `visit` with each line of `text`, the last first (without "\n" or
/// "\r\n"), until it returns true.
template <typename Visit>
void lines_backwards(std::string_view text, Visit visit) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t newline = text.rfind('\n', end - 1);
    std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && visit(line)) return;
    if (newline == std::string_view::npos) return;
    end = newline;
  }
}

/// The line as a JSON object whose "node" is `node`, or none.
std::optional<json::Value> line_of_node(std::string_view line, std::string_view node) {
  auto value = json::parse(line);
  if (!value || !value->is_object() || json_at(*value, {"node"}) != node) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> text_at(const json::Value& value,
                                   std::initializer_list<std::string_view> path) {
  if (auto v = json_at(value, path)) return std::string(*v);
  return std::nullopt;
}

/// Whether a log's status (taken without following a link) says it was
/// written less than 30 minutes ago and not in the future.
bool written_recently(int dir_fd, const char* name) {
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto elapsed = std::chrono::system_clock::now() - modified;
  if (elapsed < std::chrono::system_clock::duration::zero()) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < recent_window;
}

/// The chat id of a Cursor log's file name ("cursor-{id}.jsonl"), or none.
std::optional<std::string> chat_of_log(std::string_view name) {
  const std::string prefix = paths::file_key(agents::cursor.provider, "");
  constexpr std::string_view suffix = ".jsonl";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return std::nullopt;
  return std::string(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

/// Each entry of a folder, in listing order: its raw name, its name read as
/// UTF-8 and the folder's descriptor. False when the folder can't be listed.
template <typename Visit>
bool each_entry(const fs::path& folder, Visit visit) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  while (dirent* entry = ::readdir(listing)) visit(::dirfd(listing), entry->d_name);
  ::closedir(listing);
  return true;
}

Draft status_mark(const std::string& node, event::State state, std::optional<std::string> summary,
                  std::optional<std::string> title = std::nullopt) {
  event::Status status;
  status.state = state;
  status.summary = std::move(summary);
  status.title = std::move(title);
  return Draft::make(node, std::move(status));
}

/// The mark a chat needs, given what the app shows and the log's last state.
std::optional<Draft> waiting_mark(const std::string& node, std::optional<Pending> pending,
                                  const LatestEvent& last) {
  bool ours = last.adapter == app_adapter;
  if (!pending) {
    // Our own waiting mark is over once the app shows nothing pending.
    if (ours && last.state == "input_required")
      return status_mark(node, event::State::Working, std::nullopt);
    return std::nullopt;
  }
  std::string_view summary = *pending == Pending::Approval ? approval_summary : question_summary;
  if (ours && last.summary == summary) return std::nullopt;
  // A turn that ended or a chat that ended waits for nothing.
  if (last.type == "session.ended" || last.state == "idle") return std::nullopt;
  return status_mark(node, event::State::InputRequired, std::string(summary));
}

/// The state of the latest "status" line of `node` in the log's tail.
std::optional<event::State> latest_status(const fs::path& log, std::string_view node) {
  auto text = store::read_tail(log, log_tail);
  if (!text) return std::nullopt;
  std::optional<event::State> found;
  lines_backwards(*text, [&](std::string_view line) {
    auto value = line_of_node(line, node);
    if (!value || json_at(*value, {"type"}) != "status") return false;
    auto state = json_at(*value, {"data", "state"});
    if (state) found = event::state_from(*state);
    return found.has_value();
  });
  return found;
}

}  // namespace

bool append_app_event(const fs::path& log, Draft draft) {
  event::Source source{std::string(agents::cursor.provider), std::nullopt,
                       std::string(app_adapter)};
  std::vector<Draft> drafts;
  drafts.push_back(std::move(draft));
  // The system clock always: KESTRUNE_NOW is for the hook path's tests.
  auto envelopes = event::stamp(std::move(drafts), source, std::chrono::system_clock::now());
  std::string line = event::to_line(envelopes.front());
  line += '\n';
  return store::append(log, line).has_value();
}

std::optional<LatestEvent> latest_event(const fs::path& log, std::string_view node) {
  auto text = store::read_tail(log, log_tail);
  if (!text) return std::nullopt;
  std::optional<LatestEvent> found;
  lines_backwards(*text, [&](std::string_view line) {
    auto value = line_of_node(line, node);
    if (!value) return false;
    auto type = json_at(*value, {"type"});
    if (!type) return false;
    // Lines that say nothing of the node's state.
    if (*type == "unknown" || *type == "task.deleted" || *type == "tasks.updated" ||
        *type == "task.upserted")
      return false;
    if (*type == "activity") {
      auto tool = json_at(*value, {"data", "tool"});
      if (json_bool_at(*value, {"data", "may_ask"}) == true || tool == "Turn stopped" ||
          tool == "Plan mode")
        return false;
    }
    found = LatestEvent{std::string(*type), text_at(*value, {"data", "state"}),
                        text_at(*value, {"data", "summary"}), text_at(*value, {"source", "adapter"})};
    return true;
  });
  return found;
}

std::size_t mark_archived(const fs::path& events) {
  auto home = paths::home_dir();
  if (!home) return 0;
  auto archived = archived_chats(app_store(*home));
  if (!archived) return 0;
  std::size_t appended = 0;
  for (const std::string& chat : *archived) {
    if (!valid_chat_id(chat)) continue;
    fs::path log = events / fmt::format("{}.jsonl", paths::file_key(agents::cursor.provider, chat));
    std::string node = node_id(chat, std::nullopt);
    auto text = store::read_tail(log, log_tail);
    if (!text) continue;
    std::optional<std::string> last;
    lines_backwards(*text, [&](std::string_view line) {
      auto value = line_of_node(line, node);
      if (!value) return false;
      auto type = json_at(*value, {"type"});
      if (type != "session.started" && type != "session.ended" && type != "status") return false;
      last = std::string(*type);
      return true;
    });
    if (!last || *last == "session.ended") continue;
    if (append_app_event(log, Draft::make(node, event::SessionEnded{"archived"}))) ++appended;
  }
  return appended;
}

std::size_t mark_waiting(const fs::path& events) {
  auto home = paths::home_dir();
  if (!home) return 0;
  fs::path db = app_store(*home);
  std::size_t appended = 0;
  each_entry(events, [&](int dir_fd, const char* raw_name) {
    auto chat = chat_of_log(json::to_utf8(raw_name));
    if (!chat || !written_recently(dir_fd, raw_name) || !valid_chat_id(*chat)) return;
    auto state = app_chat(db, *chat);
    if (!state) return;
    fs::path log = events / raw_name;
    std::string node = node_id(*chat, std::nullopt);
    auto last = latest_event(log, node);
    if (!last) return;
    if (auto mark = waiting_mark(node, state->pending, *last)) {
      if (append_app_event(log, std::move(*mark))) ++appended;
    }
  });
  return appended;
}

bool NamesAsked::claim(std::string_view id, std::chrono::seconds interval,
                       std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = asked_.find(id);
  if (it != asked_.end()) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < interval) return false;
    it->second = now;
  } else {
    asked_.emplace(std::string(id), now);
  }
  return true;
}

std::size_t name_cloud_chats(const fs::path& events) {
  static NamesAsked asked;
  return name_cloud_chats(events, asked);
}

std::size_t name_cloud_chats(const fs::path& events, NamesAsked& asked) {
  if (!in_cloud()) return 0;
  auto key = api_key();
  auto agent = metadata("agent/id");
  if (!agent && !key) return 0;
  // The metadata service is on this machine; the web API is asked at most
  // once a minute for each agent.
  auto interval = agent ? 0s : 60s;
  std::size_t appended = 0;
  each_entry(events, [&](int dir_fd, const char* raw_name) {
    auto id = chat_of_log(json::to_utf8(raw_name));
    if (!id || !written_recently(dir_fd, raw_name)) return;
    auto name_file = cloud_name_path(*id);
    if (!name_file) return;
    if (!asked.claim(*id, interval, std::chrono::steady_clock::now())) return;

    auto name = agent ? metadata_name(*id) : api_agent_name(*key, *id);
    if (!name || name == cached_cloud_name(*id)) return;
    (void)store::make_dirs(name_file->parent_path());
    if (!store::write_atomic_with(*name_file, *name)) return;

    fs::path log = events / raw_name;
    std::string node = node_id(*id, std::nullopt);
    auto last = latest_event(log, node);
    if (last && last->type == "session.ended") return;
    auto state = latest_status(log, node);
    if (!state) return;
    if (append_app_event(log, status_mark(node, *state, std::nullopt, *name))) ++appended;
  });
  return appended;
}

}  // namespace adapter::cursor
