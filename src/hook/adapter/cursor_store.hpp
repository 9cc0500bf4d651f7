// Cursor's own stores, only ever read: the app's state database and the
// command-line agent's chat stores. Every reader opens its SQLite file
// read-only for the one call and answers nothing (or an empty list) when the
// store is missing, locked, malformed or unexpected.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hook/adapter/cursor.hpp"

struct sqlite3;

namespace adapter::cursor {

/// What a chat waits for from the user.
enum class Pending { Approval, Question };

/// What the app's store says of one chat.
struct ChatState {
  std::vector<event::TaskItem> tasks;  // empty when none or unreadable
  bool plan_pending = false;           // a plan waits for the user's review
  bool from_app = false;               // read from the app's store
  std::optional<Pending> pending;

  bool operator==(const ChatState&) const = default;
};

/// The parent of a command-line subagent's chat.
struct SubagentInfo {
  std::string parent;       // "parentAgentId"
  std::string root_parent;  // "rootParentAgentId", else the parent
  std::string tool_call_id; // "toolCallId"
  std::optional<std::string> type_name;  // "typeName"

  bool operator==(const SubagentInfo&) const = default;
};

/// What a command-line chat's store says.
struct CliChat {
  std::vector<event::TaskItem> tasks;  // empty when unreadable
  std::optional<std::string> mode;           // "mode", e.g. "plan"
  std::optional<std::string> approval_mode;  // "approvalMode"
  std::optional<SubagentInfo> subagent;      // present for a subagent's chat
  bool run_everything = false;               // "isRunEverything" is true

  bool operator==(const CliChat&) const = default;
};

/// Whether `id` may name a chat: 1 to 64 characters of "-", digits and a-f
/// in either case. No store is opened or folder listed for any other id.
bool valid_chat_id(std::string_view id);

/// One read-only connection to an SQLite store, closed when the value goes.
class Store {
 public:
  /// Takes over the connection `db` (null for none).
  explicit Store(sqlite3* db) : db_(db) {}
  Store(Store&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Store& operator=(Store&&) = delete;
  ~Store();
  /// The open connection.
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_;
};

/// The store at `path` opened read-only (never created, nothing written
/// beside it) with a 200 ms busy time-out; none when it doesn't exist or
/// can't be opened.
std::optional<Store> open_store(const std::filesystem::path& path);

/// The app's state database under the home folder (the file may not exist).
std::filesystem::path app_store(const std::filesystem::path& home);

/// The command-line agent's chats folder under the home folder.
std::filesystem::path cli_chats(const std::filesystem::path& home);

/// The app's chat titles, by chat id: of the one chat `chat`, or of every
/// chat when none is given; none when the id is invalid or the store can't
/// be read.
std::optional<std::map<std::string, std::string>> app_titles(
    const std::filesystem::path& db, std::optional<std::string_view> chat);

/// The ids of the chats archived in the app; none when the store can't be read.
std::optional<std::set<std::string>> archived_chats(const std::filesystem::path& db);

/// What the app's store says of `chat`; none when the id is invalid, the
/// store can't be read or doesn't know the chat.
std::optional<ChatState> app_chat(const std::filesystem::path& db, std::string_view chat);

/// The task items of a JSON array of Cursor's todos (positions from 1 give
/// ids to items without one); empty for anything but an array.
std::vector<event::TaskItem> todos_in(const json::Value& todos);

/// The task item of one todo at its 1-based `position`; none without a
/// content or a known status.
std::optional<event::TaskItem> task_item(const json::Value& todo, std::size_t position);

/// Cursor's status word as a task status ("canceled"/"cancelled" count as
/// completed); none for any other word.
std::optional<event::TaskStatus> task_status(std::string_view status);

/// The folder of `chat` one level below the chats folder; none when the id
/// is invalid or no such folder exists.
std::optional<std::filesystem::path> cli_chat_dir(const std::filesystem::path& chats,
                                                  std::string_view chat);

/// The title in the chat's "meta.json", trimmed and cut to 200 characters.
std::optional<std::string> cli_title(const std::filesystem::path& chats, std::string_view chat);

/// What the chat's "store.db" says; none when it can't be read.
std::optional<CliChat> cli_chat(const std::filesystem::path& chats, std::string_view chat);

/// cli_chat of the home folder's chats folder, only under the command-line
/// agent (CURSOR_INVOKED_AS set); none otherwise.
std::optional<CliChat> cli_chat_of(std::string_view conversation);

/// The bytes written as hexadecimal digits (either case) in the trimmed
/// `text`; none for an odd count or a non-digit.
std::optional<std::string> hex_bytes(std::string_view text);

/// The bytes of the blob whose id is `id` (raw bytes) in a chat store.
std::optional<std::string> blob(const Store& store, std::string_view id);

/// One protobuf field value: a varint, or the bytes of a length-delimited
/// field (a view into the decoded message).
using ProtoValue = std::variant<std::uint64_t, std::string_view>;

/// The varint and length-delimited fields of one protobuf message, in order.
/// Malformed or truncated input ends the list; never reads past `bytes`.
std::vector<std::pair<std::uint64_t, ProtoValue>> proto_fields(std::string_view bytes);

/// The task items of a chat's root blob, each item's blob fetched by `lookup`.
std::vector<event::TaskItem> cli_todos(
    std::string_view root,
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

/// The chat's title on the hook path, from the one source of this setting
/// (cloud names, the CLI's chat files, or the app's store).
std::optional<std::string> title_of(std::string_view chat);

/// The text up to its first line feed (and a carriage return before it),
/// trimmed of white space.
std::string first_line(std::string_view text);

}  // namespace adapter::cursor
