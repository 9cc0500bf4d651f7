// Cursor's cloud agents: the links between a parent chat and the cloud agents
// it starts, the cloud machine's metadata service, and the agents' names from
// Cursor's web API, cached in the data folder.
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

namespace adapter::cursor {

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

/// The variable that gives Cursor's API key.
inline constexpr std::string_view api_key_variable = "CURSOR_API_KEY";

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

}  // namespace adapter::cursor
