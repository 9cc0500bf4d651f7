// The program's hook entries in the coding agents' settings: where each
// agent keeps them, what the program writes there and how it finds, replaces
// and removes its own entries again, Codex's trust entries and plan tool, and
// the scripts of the cloud variants. Every writer here is a pure edit of a
// value or a text: none reads or writes a file, prints or asks.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "setup/scope.hpp"

namespace install {

using Result = std::expected<void, std::string>;
using Predicate = std::function<bool(const json::Value& handler)>;

// ---- Hook commands and the program's path -----------------------------------

/// The marker texts by which the program's entries are found again.
inline constexpr std::string_view claude_marker = "emit --provider claude-code";
inline constexpr std::string_view codex_marker = "emit --provider codex";
inline constexpr std::string_view cursor_marker = "emit --provider cursor";
inline constexpr std::string_view sharing_marker = "watch-remote --background";

/// The refusal of a hook command without its agent's `marker`.
std::string refusal(std::string_view marker, std::string_view command);

/// Whether the two paths resolve, links followed, to the same path; false
/// when either can't be resolved.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// The executable path to write into lasting settings: the `kestrune` on
/// PATH when it is this very program (in its PATH form), else this program's
/// own path; or "can't find this executable: …".
std::expected<std::filesystem::path, std::string> lasting_exe();

enum class OnPath { Yes, No, Unknown };

/// Whether the `kestrune` on PATH is this program: Unknown when there is none
/// on PATH or this program's path can't be known.
OnPath this_is_on_path();

/// `"PATH" emit --provider PROVIDER` for the program at `exe`, repeated "/"
/// collapsed; refuses a path that the double quotes can't hold as it is.
std::expected<std::string, std::string> command_for(const std::filesystem::path& exe,
                                                    std::string_view provider);

/// The default hook command for `provider` ("claude-code", "codex" or
/// "cursor"): command_for the lasting_exe.
std::expected<std::string, std::string> default_command(std::string_view provider);

// ---- Settings values --------------------------------------------------------

/// Whether two settings values are the same: objects whatever their keys'
/// order, arrays element by element, numbers of the same kind and value (so
/// 1 and 1.0 differ).
bool same_value(const json::Value& a, const json::Value& b);

/// A settings value as its file holds it: two-space indented, one "\n" at
/// the end.
std::string settings_text(const json::Value& settings);

// ---- Claude Code ------------------------------------------------------------

/// Claude Code's settings file for `scope`; `folder` is the project folder.
/// None when the user scope has no home folder.
std::optional<std::filesystem::path> claude_settings_path(install::ScopeArg scope,
                                                          const std::filesystem::path& folder);

/// Whether `handler` is one of the program's in Claude Code's settings.
bool is_ours_claude(const json::Value& handler);

/// The settings' "hooks" object, added empty when absent.
std::expected<json::Value*, std::string> hooks_object(json::Value& settings);

/// Removes every handler matching `ours` from the grouped hook layout, with
/// the groups and events it empties; the number removed.
std::expected<std::size_t, std::string> remove_ours(json::Value& settings, const Predicate& ours);

/// The events of "hooks", in order, holding a handler matching `ours`.
std::vector<std::string> events_with_ours(const json::Value& settings, const Predicate& ours);

/// Adds the program's hooks with `command`, replacing earlier ones.
Result install_claude_code(json::Value& settings, std::string_view command);

/// Adds the cloud variant's hook scripts for the sharing site `site`,
/// replacing the program's earlier hooks.
Result install_claude_code_cloud(json::Value& settings, std::string_view site);

// ---- Cursor -----------------------------------------------------------------

/// Cursor's hooks file for `scope`; none for the local scope, or the user
/// scope without a home folder.
std::optional<std::filesystem::path> cursor_hooks_path(install::ScopeArg scope,
                                                       const std::filesystem::path& folder);

/// Whether `entry` is one of the program's in Cursor's hooks file.
bool is_ours_cursor(const json::Value& entry);

/// Adds the program's entries with `command`, replacing earlier ones.
Result install_cursor(json::Value& hooks_file, std::string_view command);

/// Removes the program's entries; the number removed.
std::expected<std::size_t, std::string> uninstall_cursor(json::Value& hooks_file);

/// The events of "hooks", in order, holding one of the program's entries.
std::vector<std::string> our_cursor_events(const json::Value& hooks_file);

/// Adds the cloud agents' hook scripts for the sharing site `site`.
Result install_cursor_cloud(json::Value& hooks_file, std::string_view site);

// ---- Codex ------------------------------------------------------------------

/// Codex's hooks file for `scope`; none for the local scope, or the user
/// scope without Codex's home.
std::optional<std::filesystem::path> codex_hooks_path(install::ScopeArg scope,
                                                      const std::filesystem::path& folder);

/// Whether `handler` is one of the program's in Codex's hooks file.
bool is_ours_codex(const json::Value& handler);

/// Adds the program's hooks with `command`, replacing earlier ones; `cloud`
/// writes the variant for Codex's cloud.
Result install_codex(json::Value& hooks_file, std::string_view command, bool cloud);

/// The command of Codex's cloud "SessionStart" hook: records the event with
/// `command`, then starts sharing in the background.
std::string codex_cloud_starter(std::string_view command);

/// Codex's configuration key of a hook event ("PreToolUse" → "pre_tool_use"),
/// or none for an event without one.
std::optional<std::string_view> codex_event_key(std::string_view event);

/// Where one handler sits in Codex's hooks file.
struct Placed {
  std::string event_key;
  json::Value handler;
  std::size_t group = 0;    // index in the event's list
  std::size_t index = 0;    // index in the group's "hooks"
  std::optional<std::string> matcher;
  bool ours = false;
};

/// Every handler under an event that has a key, in file order.
std::vector<Placed> codex_hook_entries(const json::Value& hooks_file);

/// The canonical text of `v`: no white space, object keys sorted byte-wise.
std::string canonical_json(const json::Value& v);

/// The trust record of a placed handler, whose canonical text is digested.
json::Value trust_record(const Placed& placed);

/// `config` (Codex's config.toml) with the trust entries of the hooks file
/// at `hooks_path` brought from `before` to `after`.
std::expected<std::string, std::string> codex_trust(std::string_view config,
                                                    std::string_view hooks_path,
                                                    const json::Value& before,
                                                    const json::Value& after);

/// `config` with Codex's plan tool switched on (`on`), or the program's
/// switch taken out again.
std::expected<std::string, std::string> codex_plan_tool(std::string_view config, bool on);

}  // namespace install
