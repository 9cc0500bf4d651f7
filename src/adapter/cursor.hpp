// Cursor's hooks (its app, its command-line agent and its cloud agents):
// payloads to drafts, the readers of Cursor's own stores (the app's state
// database and the command-line agent's chat stores), the guess whether the
// command-line agent will ask before running a shell command, the cloud
// agents' links, metadata and names, and the app states that the
// long-running processes write into the chats' logs.
//
// The stores belong to Cursor and are only ever read: every reader opens its
// SQLite file read-only for the one call and answers nothing (or an empty
// list) when the store is missing, locked, malformed or unexpected.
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

#include "adapter/adapter.hpp"

struct sqlite3;

namespace adapter {

/// The adapter of Cursor's hooks. Cursor expects "{}" on standard output.
class Cursor final : public Adapter {
 public:
  std::string_view provider() const override { return "cursor"; }
  std::string_view adapter() const override { return "cursor@1"; }
  std::expected<Translation, std::string> translate(const json::Value& payload,
                                                    bool capture_bodies) const override;
  bool replies_on_stdout() const override { return true; }
  std::optional<Draft> start(const json::Value& payload) const override;
  bool start_if_missing() const override { return true; }
};

namespace cursor {

// ---- A chat's identity ------------------------------------------------------

/// "cursor:{conversation}", or "cursor:{conversation}/{subagent}".
std::string node_id(std::string_view conversation, std::optional<std::string_view> subagent);

/// Whether the hook runs on one of Cursor's cloud machines
/// (CLOUD_AGENT_ALL_SECRET_NAMES is set, whatever its value).
bool in_cloud();

/// Whether `id`, with every leading "bc-" removed, is 1 to 64 characters of
/// 0-9, a-f, A-F and "-" (a cloud agent's conversation id).
bool is_cloud_id(std::string_view id);

/// Where a chat's events go when the chat runs as a subagent of another chat.
struct SubagentPlace {
  std::string root;          // conversation id of the top chat, whose log is written
  std::string node;          // this chat's node inside the root chat's graph
  std::string parent;        // node of the chat or subagent that started it
  std::string tool_call_id;  // the tool call that started it (empty from a cloud link)
  std::optional<std::string> type_name;  // the subagent's type (CLI store only)
  bool from_cli = false;     // read from the CLI chat store, not a cloud link

  bool operator==(const SubagentPlace&) const = default;
};

// ---- Cursor's cloud agents --------------------------------------------------

/// The place of a cloud agent's chat: from its link file, or, on its first
/// "beforeSubmitPrompt", by claiming the task file its parent left. None
/// outside the cloud, for chats that are not cloud agents, and for chats
/// that no parent started. May rename one task file.
std::optional<SubagentPlace> cloud_place(std::string_view conversation, std::string_view hook,
                                         const json::Value& payload);

/// The place held in a link file: its "root", "node" and "parent" (texts, not
/// empty), no tool call, not from the CLI store; none when the file can't be
/// read or parsed or lacks a member.
std::optional<SubagentPlace> read_cloud_link(const std::filesystem::path& path);

/// The child's side of a link: renames the oldest finished task file left for
/// `prompt` to the link file of `conversation` and answers its place. Polls
/// every 50 ms for at most 500 ms, and only while some task file is less than
/// 10 seconds old; none when no file can be claimed.
std::optional<SubagentPlace> claim_cloud_task(std::string_view conversation,
                                              std::string_view prompt);

/// The parent's side of a link: leaves a task file naming the child's place
/// for the child whose first prompt is `task`. Failures are silent.
void offer_cloud_task(std::string_view task, std::string_view conversation,
                      std::string_view child_node, std::string_view parent_node);

/// The "cursor-cloud" folder of the data folder (not created); none without a
/// data folder.
std::optional<std::filesystem::path> cloud_dir();

/// "task-", the FNV-1a 64 hash of the trimmed task text as 16 lower-case hex
/// digits, and "-": how every task file for that text begins.
std::string task_prefix(std::string_view task);

/// The value the cloud machine's metadata service gives for `key` (asked over
/// the Unix-domain socket $CURSOR_AGENT_SOCKET, else /run/cursor/api.sock),
/// trimmed; none outside the cloud, on any failure and for a blank value.
std::optional<std::string> metadata(std::string_view key);

/// "host/owner/repository" of a git remote address (https://H/O/R.git or
/// git@H:O/R); none when it has no such form.
std::optional<std::string> repository_of(std::string_view address);

/// The repository of the first "url" of the [remote "origin"] section of a
/// git configuration text; none when there is none or it has no such form.
std::optional<std::string> origin_repository(std::string_view config);

/// The base of Cursor's web API: $KESTRUNE_CURSOR_API when set, valid UTF-8
/// and not empty, else the public default.
std::string api_base();

/// Whether the web API accepts `key`: true for 200, false for 401 and 403,
/// none for any other status or no reply.
std::optional<bool> api_key_works(std::string_view key);

/// The API key for the names: $CURSOR_API_KEY when valid UTF-8, trimmed;
/// none when missing or blank. Never written anywhere.
std::optional<std::string> api_key();

/// The name the web API gives the cloud agent `id` (status 200 and a JSON
/// object with a text "name"), trimmed and cut to 200 characters; none for an
/// empty name, any other reply or a failure.
std::optional<std::string> api_agent_name(std::string_view key, std::string_view id);

/// The name file of the cloud agent `id` in the "cursor-cloud" folder; none
/// when `id` is not a cloud id or there is no data folder.
std::optional<std::filesystem::path> cloud_name_path(std::string_view id);

/// The cloud agent name cached in the data folder for `id`, trimmed and cut
/// to 200 characters; none when missing, unreadable or blank.
std::optional<std::string> cached_cloud_name(std::string_view id);

/// The name the metadata service gives this machine's own agent, when that
/// agent is `id`: its first line, trimmed, cut to 200 characters.
std::optional<std::string> metadata_name(std::string_view id);

// ---- Cursor app states in the logs ------------------------------------------

/// The adapter tag of the lines the app-state marking appends.
inline constexpr std::string_view app_adapter = "cursor-app@1";

/// The last line of a chat's log that says something about the node's state.
struct LatestEvent {
  std::string type;
  std::optional<std::string> state;    // data.state
  std::optional<std::string> summary;  // data.summary
  std::optional<std::string> adapter;  // source.adapter

  bool operator==(const LatestEvent&) const = default;
};

/// Appends `draft` to the log at `log` (which should exist; its folder is not
/// created) as one line stamped now by "cursor-app@1"; true when written.
bool append_app_event(const std::filesystem::path& log, Draft draft);

/// The latest line of the last 64 KiB of `log` for `node` that is not a task
/// list, an unknown event or an activity that says nothing of the state.
std::optional<LatestEvent> latest_event(const std::filesystem::path& log, std::string_view node);

/// Marks the chats that the app shows waiting for an approval or a question
/// (and ends those marks) in the Cursor logs of `events` written in the last
/// 30 minutes; answers the number of lines appended.
std::size_t mark_waiting(const std::filesystem::path& events);

/// Ends the chats the app has archived with a "session.ended" (reason
/// "archived"), once each; answers the number of lines appended.
std::size_t mark_archived(const std::filesystem::path& events);

/// When each cloud agent's name was last asked, shared by the calls of one
/// process. Safe to use from several threads.
class NamesAsked {
 public:
  /// Whether `id` may be asked at `now`: true (and `now` kept) unless it was
  /// asked less than `interval` (whole seconds) before.
  bool claim(std::string_view id, std::chrono::seconds interval,
             std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> asked_;
};

/// On a Cursor cloud machine: caches each recent cloud agent's name in the
/// data folder and, when it changed, announces it in the agent's log as a
/// status repeating its last state. Answers the number of statuses appended.
/// Uses the process's own table of names asked.
std::size_t name_cloud_chats(const std::filesystem::path& events);

/// name_cloud_chats with the table of names asked given.
std::size_t name_cloud_chats(const std::filesystem::path& events, NamesAsked& asked);

// ---- Cursor's stores -------------------------------------------------------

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

// ---- The shell approval guess ----------------------------------------------

/// Whether Cursor will ask the user before running a shell command.
enum class ApprovalGuess { WontAsk, WillAsk, MayAsk };

/// What the agent's command line says about approvals.
enum class RunMode { Default, RunEverything, AutoReview };

/// The guess for a shell hook's payload, `before` the command runs or after.
ApprovalGuess approval_guess(const json::Value& payload, bool before);

/// approval_guess with the agent's command line taken from
/// `agent_command_line`, which is asked only when needed.
ApprovalGuess approval_guess(const json::Value& payload, bool before,
                             const std::function<std::optional<std::string>()>& agent_command_line);

/// RunEverything when a word is -f, -p, --yolo, --force or --print; else
/// AutoReview when a word is --auto-review; else Default.
RunMode run_mode(std::string_view command_line);

/// The texts in "/permissions/{kind}" of the user's configuration, then of
/// the project's.
std::vector<std::string> permission_rules(const json::Value& user, const json::Value* project,
                                          std::string_view kind);

/// The guess for a command under the allow-list mode.
ApprovalGuess asks(std::string_view command, const std::vector<std::string>& allow,
                   const std::vector<std::string>& deny);

/// Whether a "Shell(program[:arguments])" rule matches the split command.
bool rule_matches(const std::vector<std::string>& rules, std::string_view program,
                  std::string_view arguments);

/// Whether `pattern` ("*" any run of characters) matches the whole `text`.
bool glob_match(std::string_view pattern, std::string_view text);

// ---- Pieces of the translation ---------------------------------------------

/// Appends the drafts of a preToolUse hook at `node`.
void pre_tool_use(const json::Value& payload, const std::string& node, std::vector<Draft>& out);

/// Appends the drafts of a postToolUse hook at `node`.
void post_tool_use(const json::Value& payload, const std::string& node, std::vector<Draft>& out);

/// The drafts of a turn's end: "Turn stopped" when aborted, the chat's task
/// list and plan mode from its store, then the idle status with the title.
std::vector<Draft> stop_drafts(const std::string& node, std::string_view conversation,
                               bool aborted);

/// The "Shell" activity of a shell hook, labelled by a hash of its
/// generation and command (the command itself is not recorded).
Draft shell_draft(const std::string& node, const json::Value& payload, bool may_ask);

/// A status with `state` and `summary`, no title, not a turn end.
Draft status_draft(const std::string& node, event::State state,
                   std::optional<std::string> summary);

/// An activity with `tool`, no label, not asking.
Draft activity_draft(const std::string& node, std::string_view tool);

/// Whether a reply ends in a question mark (ASCII or full-width), past
/// white space and closing marks.
bool is_question(std::optional<std::string_view> text);

/// The last non-empty trimmed line of `text`, or the empty text.
std::string last_line(std::string_view text);

/// True unless the payload's "sandbox" is the boolean true.
bool unsandboxed(const json::Value& payload);

/// Whether the payload's "tool_name" is exactly "Task".
bool is_task_tool(const json::Value& payload);

}  // namespace cursor
}  // namespace adapter
