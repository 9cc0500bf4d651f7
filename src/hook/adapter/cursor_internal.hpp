// The pieces of the Cursor adapter's translation, for its tests.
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

}  // namespace adapter::cursor
