// The guess whether Cursor's command-line agent stops to ask the user before
// a shell command: from the agent's own command line, the chat's stored
// settings and the agent's permission files. Cursor's app always may ask.

#include <array>

#include "hook/adapter/cursor_approval.hpp"
#include "core/agents.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_store.hpp"

namespace adapter::cursor {

namespace fs = std::filesystem;

namespace {

/// The JSON value of the file at `path`; none when it can't be read or parsed.
std::optional<json::Value> json_file(const fs::path& path) {
  auto text = store::read_text(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

/// The command line of the agent that ran this hook.
std::optional<std::string> this_agents_command_line() {
  auto agent = process::agent_of_this_hook();
  if (!agent) return std::nullopt;
  return process::command_line(agent->process.pid);
}

}  // namespace

ApprovalGuess approval_guess(const json::Value& payload, bool before) {
  return approval_guess(payload, before, this_agents_command_line);
}

ApprovalGuess approval_guess(const json::Value& payload, bool before,
                             const std::function<std::optional<std::string>()>& agent_command_line) {
  // Cursor's app: its rules are not read.
  if (!text::env_set("CURSOR_INVOKED_AS")) return ApprovalGuess::MayAsk;

  auto command_line = agent_command_line();
  if (!command_line) return ApprovalGuess::MayAsk;
  switch (run_mode(*command_line)) {
    case RunMode::RunEverything: return ApprovalGuess::WontAsk;
    case RunMode::AutoReview: return ApprovalGuess::MayAsk;
    case RunMode::Default: break;
  }

  // The chat's stored settings tell only before the command runs.
  if (before) {
    auto chat = cli_chat_of(json_at(payload, {"conversation_id"}).value_or(""));
    if (chat && chat->subagent) {
      // A subagent's chat follows the settings of the chat at its root.
      if (auto root = cli_chat_of(chat->subagent->root_parent)) chat = std::move(root);
    }
    if (chat) {
      if (chat->run_everything) return ApprovalGuess::WontAsk;
      if (chat->approval_mode == "auto-review") return ApprovalGuess::MayAsk;
    }
  }

  auto home = paths::home_dir();
  if (!home) return ApprovalGuess::MayAsk;
  auto user = json_file(*home / agents::cursor.folder / "cli-config.json");
  if (!user) return ApprovalGuess::MayAsk;
  std::optional<json::Value> project;
  if (auto root = json_at(payload, {"workspace_roots", "0"}))
    project = json_file(fs::path(*root) / agents::cursor.folder / "cli.json");

  auto command = json_at(payload, {"command"});
  if (json_at(*user, {"approvalMode"}) != "allowlist" || !command) return ApprovalGuess::MayAsk;
  const json::Value* project_config = project ? &*project : nullptr;
  return asks(*command, permission_rules(*user, project_config, "allow"),
              permission_rules(*user, project_config, "deny"));
}

RunMode run_mode(std::string_view command_line) {
  static constexpr std::array<std::string_view, 5> run_everything = {"-f", "-p", "--yolo",
                                                                     "--force", "--print"};
  bool auto_review = false;
  std::string_view rest = command_line;
  while (!rest.empty()) {
    rest = text::trim(rest);
    std::size_t end = std::min(text::find_space(rest), rest.size());
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    for (std::string_view flag : run_everything)
      if (word == flag) return RunMode::RunEverything;
    if (word == "--auto-review") auto_review = true;
  }
  return auto_review ? RunMode::AutoReview : RunMode::Default;
}

std::vector<std::string> permission_rules(const json::Value& user, const json::Value* project,
                                          std::string_view kind) {
  std::vector<std::string> rules;
  for (const json::Value* config : {&user, project}) {
    if (config == nullptr) continue;
    const json::Value* permissions = json::member(*config, "permissions");
    const json::Value* list = permissions ? json::member(*permissions, kind) : nullptr;
    if (list == nullptr || !list->is_array()) continue;
    for (const json::Value& rule : *list)
      if (const std::string* text = json::string_at(rule)) rules.push_back(*text);
  }
  return rules;
}

ApprovalGuess asks(std::string_view command, const std::vector<std::string>& allow,
                   const std::vector<std::string>& deny) {
  std::string_view trimmed = text::trim(command);
  if (trimmed.empty()) return ApprovalGuess::MayAsk;
  // Lists, pipelines, substitutions and background jobs can't be judged by
  // their first program.
  for (std::string_view mark : {"&&", "||", "|", ";", "`", "$(", "\n", "&"})
    if (trimmed.find(mark) != std::string_view::npos) return ApprovalGuess::MayAsk;
  std::size_t space = text::find_space(trimmed);
  std::string_view program = trimmed.substr(0, space);
  std::string_view arguments;
  if (space != std::string_view::npos) {
    std::size_t after = space + text::char_at(trimmed, space).size;
    arguments = text::trim(trimmed.substr(after));
  }
  // A denied command is refused without asking.
  if (rule_matches(deny, program, arguments)) return ApprovalGuess::WontAsk;
  if (rule_matches(allow, program, arguments)) return ApprovalGuess::WontAsk;
  return ApprovalGuess::WillAsk;
}

bool rule_matches(const std::vector<std::string>& rules, std::string_view program,
                  std::string_view arguments) {
  for (std::string_view rule : rules) {
    if (rule.size() < 7 || !rule.starts_with("Shell(") || !rule.ends_with(')')) continue;
    std::string_view inside = rule.substr(6, rule.size() - 7);
    std::size_t colon = inside.find(':');
    bool matches = colon == std::string_view::npos
                       ? glob_match(inside, program)
                       : glob_match(inside.substr(0, colon), program) &&
                             glob_match(inside.substr(colon + 1), arguments);
    if (matches) return true;
  }
  return false;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return text == pattern;
  std::size_t last_star = pattern.rfind('*');
  if (!text.starts_with(pattern.substr(0, first_star))) return false;
  std::string_view rest = text.substr(first_star);
  if (first_star < last_star) {
    // The pieces between the first and the last "*", each found at its
    // leftmost place after the one before.
    std::string_view middle = pattern.substr(first_star + 1, last_star - first_star - 1);
    for (;;) {
      std::size_t next = middle.find('*');
      std::string_view piece = middle.substr(0, next);
      std::size_t found = rest.find(piece);
      if (found == std::string_view::npos) return false;
      rest.remove_prefix(found + piece.size());
      if (next == std::string_view::npos) break;
      middle.remove_prefix(next + 1);
    }
  }
  return rest.ends_with(pattern.substr(last_star + 1));
}

}  // namespace adapter::cursor
