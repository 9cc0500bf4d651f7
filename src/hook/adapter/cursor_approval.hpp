// The guess whether Cursor will ask the user before running a shell command,
// from the payload, the agent's command line and the permission rules.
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

}  // namespace adapter::cursor
