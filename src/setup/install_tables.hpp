// Inside the install module: the agents' hook tables and the helpers its
// writers share.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "setup/install.hpp"

namespace install {

/// One row of Claude Code's hook table: "async" on every event but one,
/// which gets a time-out instead.
struct ClaudeRow {
  std::string_view event;
  std::optional<std::string_view> matcher;
  bool is_async;
};

inline constexpr std::array<ClaudeRow, 9> claude_rows{{
    {"SessionStart", std::nullopt, false},
    {"SessionEnd", std::nullopt, true},
    {"UserPromptSubmit", std::nullopt, true},
    {"Stop", std::nullopt, true},
    {"Notification", std::nullopt, true},
    {"SubagentStart", std::nullopt, true},
    {"SubagentStop", std::nullopt, true},
    {"PreToolUse", "Agent|Task|AskUserQuestion|ExitPlanMode|Bash", true},
    {"PostToolUse",
     "Agent|Task|TaskCreate|TaskUpdate|TodoWrite|SendMessage|AskUserQuestion|ExitPlanMode|Bash|"
     "mcp__ccd_session__spawn_task",
     true},
}};

/// The program's place in an agent's cloud, quoted for the shell.
inline constexpr std::string_view cloud_exe = R"("$HOME/.local/bin/kestrune")";

/// Whether `handler` is an object whose "command" is a text holding `marker`.
bool command_holds(const json::Value& handler, std::string_view marker);

/// {"type": "command", "command": command}.
json::Value command_handler(std::string_view command);

/// Appends `group` to the list of `event` in `hooks`, adding the event when
/// absent; `list_error` (with the event for "{}") when it isn't a list.
Result append_group(json::Value& hooks, const std::string& event, json::Value group,
                    std::string_view list_error);

/// `site` without its trailing "/".
std::string_view trim_site(std::string_view site);

/// The sharing starter's option for a trimmed site: none for the default
/// site, else " --url=" and the site.
std::string site_option(std::string_view trimmed_site);

}  // namespace install
