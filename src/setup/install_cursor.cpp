// Cursor's hook entries (a flat layout with a format version) and the
// scripts of Cursor's cloud agents.
#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/paths.hpp"
#include "core/site.hpp"
#include "setup/install.hpp"
#include "setup/install_tables.hpp"

namespace install {

namespace fs = std::filesystem;

namespace {

// One hook entry to install: the event, and a matcher only for the tool events.
struct CursorRow {
  std::string_view event;
  std::optional<std::string_view> matcher;
};

// Matches exactly one of the listed tool names, anchored at both ends.
constexpr std::string_view tool_matcher =
    "^(Task|Shell|TodoWrite|todo_write|UpdateTodos|AskQuestion|CreatePlan)$";

// Each row becomes one entry calling the same command.
constexpr std::array<CursorRow, 12> cursor_rows{{
    {"sessionStart", std::nullopt},
    {"sessionEnd", std::nullopt},
    {"beforeSubmitPrompt", std::nullopt},
    {"stop", std::nullopt},
    {"subagentStart", std::nullopt},
    {"subagentStop", std::nullopt},
    {"preToolUse", tool_matcher},
    {"postToolUse", tool_matcher},
    {"postToolUseFailure", "^(Task|Shell)$"},
    {"beforeShellExecution", std::nullopt},
    {"afterShellExecution", std::nullopt},
    {"afterAgentResponse", std::nullopt},
}};

/// `text` with every `from` replaced by `to`, scanning from the left.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // When nothing more is found, the substr from `at` to npos copies the rest. For example,
  // replacing "//" with "/''/" in "a//b" gives "a/''/b".
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(from, at);
    out.append(text.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    at = hit + from.size();
  }
}

}  // namespace

// The user scope needs a home directory. The local scope has no Cursor file, so both of those
// cases can give no path.
std::optional<fs::path> cursor_hooks_path(install::ScopeArg scope, const fs::path& folder) {
  switch (scope) {
    case install::ScopeArg::User: {
      auto home = paths::home_dir();
      if (!home) return std::nullopt;
      return *home / agents::cursor.folder / "hooks.json";
    }
    case install::ScopeArg::Project:
      return folder / agents::cursor.folder / "hooks.json";
    case install::ScopeArg::Local:
      return std::nullopt;
  }
  return std::nullopt;
}

// An entry is the program's when its command holds cursor_marker.
bool is_ours_cursor(const json::Value& entry) { return command_holds(entry, cursor_marker); }

// Removes every one of the program's entries and returns how many went. Lists that aren't arrays,
// or that are empty, are left alone.
std::expected<std::size_t, std::string> uninstall_cursor(json::Value& hooks_file) {
  if (!hooks_file.is_object()) return std::unexpected("the hooks file isn't a JSON object");
  if (!hooks_file.contains("hooks")) return 0;
  json::Value& hooks = hooks_file["hooks"];
  if (!hooks.is_object()) return std::unexpected("hooks isn't an object");
  std::size_t removed = 0;
  std::vector<std::string> emptied;
  for (auto& [event, entries] : hooks.items()) {
    if (!entries.is_array() || entries.empty()) continue;
    json::Value kept = json::Value::array();
    for (auto& entry : entries) {
      if (is_ours_cursor(entry))
        ++removed;
      else
        kept.push_back(std::move(entry));
    }
    // The names are collected and erased after the loop, so the object isn't changed while it is
    // being iterated.
    if (kept.empty()) emptied.push_back(event);
    entries = std::move(kept);
  }
  for (const auto& event : emptied) hooks.erase(event);
  // Only when this call emptied `hooks` is it removed. A `version` of 1 is removed too when it is
  // the last key, leaving `{}`.
  if (hooks.empty() && removed > 0) {
    hooks_file.erase("hooks");
    const json::Value* version = json::member(hooks_file, "version");
    if (hooks_file.size() == 1 && version && version->is_number_integer() && *version == 1)
      hooks_file.erase("version");
  }
  return removed;
}

// Old entries of the program are removed before the rows are appended, so reinstalling doesn't
// duplicate them.
Result install_cursor(json::Value& hooks_file, std::string_view command) {
  if (command.find(cursor_marker) == std::string_view::npos)
    return std::unexpected(refusal(cursor_marker, command));
  // The error is returned before anything in hooks_file is changed.
  if (command.find("//") != std::string_view::npos || command.find("/*") != std::string_view::npos)
    return std::unexpected(fmt::format(
        "Cursor would read the `//` or `/*` in the hook command as the start of a comment, and "
        "then run none of its hooks, so nothing was changed: {}",
        command));
  if (auto removed = uninstall_cursor(hooks_file); !removed) return std::unexpected(removed.error());
  // A version already in the file is kept as it is.
  if (!hooks_file.contains("version")) hooks_file["version"] = 1;
  if (!hooks_file.contains("hooks")) hooks_file["hooks"] = json::Value::object();
  json::Value& hooks = hooks_file["hooks"];
  if (!hooks.is_object()) return std::unexpected("hooks isn't an object");
  for (const auto& row : cursor_rows) {
    json::Value entry = json::Value::object();
    entry["command"] = std::string(command);
    entry["timeout"] = 5;
    if (row.matcher) entry["matcher"] = std::string(*row.matcher);
    // The group helper fills "{}" with the event in its error message.
    if (auto added = append_group(hooks, std::string(row.event), std::move(entry),
                                  "hooks.{} isn't a list");
        !added)
      return added;
  }
  return {};
}

// Each event is listed once, however many of the program's entries it holds.
std::vector<std::string> our_cursor_events(const json::Value& hooks_file) {
  std::vector<std::string> events;
  const json::Value* hooks = json::member(hooks_file, "hooks");
  if (!hooks || !hooks->is_object()) return events;
  for (const auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    for (const auto& entry : entries)
      if (is_ours_cursor(entry)) {
        events.push_back(event);
        break;
      }
  }
  return events;
}

// Installs the plain hooks, then rewrites each of the program's commands into a shell script. The
// script installs or updates the program, keeps the share watcher running and then runs the hook.
Result install_cursor_cloud(json::Value& hooks_file, std::string_view site) {
  if (auto installed =
          install_cursor(hooks_file, fmt::format("kestrune {}", cursor_marker));
      !installed)
    return installed;
  json::Value* hooks = hooks_file.is_object() ? &hooks_file["hooks"] : nullptr;
  if (!hooks || !hooks->is_object()) return std::unexpected("hooks isn't an object");

  const std::string_view trimmed = trim_site(site);
  // The shell reads "/''/" as "//"; Cursor, reading the file as JSON with
  // comments, then finds no comment start in the scripts.
  const std::string site_text = replace_all(replace_all(trimmed, "//", "/''/"), "/*", "/''*");
  // The --url option is added only for a site other than the default.
  const std::string option =
      trimmed == site::default_url ? std::string() : fmt::format(" --url={}", site_text);
  const std::string_view e = cloud_exe;
  // When CLOUD_AGENT_ALL_SECRET_NAMES is unset, the script prints {} and exits 0, doing nothing
  // else.
  constexpr std::string_view guard =
      R"sh([ -n "${CLOUD_AGENT_ALL_SECRET_NAMES+x}" ] || { echo '{}'; exit 0; })sh";
  // A directory used as a lock: mkdir fails if it exists, so only one install proceeds at a time.
  constexpr std::string_view lock = R"sh("$HOME/.kestrune/installing")sh";
  // The doubled braces print a literal {}, which is echoed when the executable is missing.
  const std::string run = fmt::format(R"sh(if [ -x {0} ]; then {0} {1}; else echo '{{}}'; fi)sh", e,
                                      cursor_marker);
  const std::string watch = fmt::format("{} {}{}", e, sharing_marker, option);
  const std::string install = fmt::format(
      R"sh(curl -fsSL {0}/install.sh | KESTRUNE_INSTALL_DIR="$HOME/.local/bin" sh >>"$HOME/.kestrune/install.log" 2>&1)sh",
      site_text);
  // Starts the watcher detached (with setsid when available) unless the pid stored in $P is alive,
  // then records the new pid.
  const std::string share = fmt::format(
      R"sh(if ! kill -0 "$(cat "$P" 2>/dev/null)" 2>/dev/null; then (if command -v setsid >/dev/null; then exec setsid {0}; else exec {0}; fi) </dev/null >>"$HOME/.kestrune/watch-remote.log" 2>&1 & echo $! >"$P"; fi)sh",
      watch);
  // Runs at most once an hour, judged by the marker file's age. It compares the version in
  // install.sh's header with the installed one; on a mismatch it reinstalls under the lock, stops
  // the old watcher and starts a new one.
  const std::string update = fmt::format(
      R"sh(C="$HOME/.kestrune/update-checked"; if [ -x {0} ] && [ -z "$(find "$C" -mmin -60 2>/dev/null)" ]; then touch "$C"; (L=$(curl -fsSL {1}/install.sh | sed -n 's/^# Installs kestrune \([^ ]*\) .*/\1/p' | head -n 1); if [ -n "$L" ] && [ "$({0} --version)" != "kestrune $L" ] && mkdir {2} 2>/dev/null; then {3}; rmdir {2}; kill "$(cat "$P" 2>/dev/null)" 2>/dev/null; sleep 1; {4}; fi) </dev/null >/dev/null 2>&1 & fi)sh",
      e, site_text, lock, install, share);
  // Installs in the foreground when the executable is missing, then shares and checks for updates.
  const std::string prompt_body =
      fmt::format(R"sh([ -x {0} ] || {1}; if [ -x {0} ]; then {2}; fi; {3})sh", e, install, share,
                  update);
  // Never waits. When the executable is missing, a lock older than five minutes is cleared and the
  // install then runs in the background.
  const std::string other_body = fmt::format(
      R"sh(if [ -x {0} ]; then {1}; else find "$HOME/.kestrune" -maxdepth 1 -name installing -mmin +5 -exec rmdir {{}} + 2>/dev/null; if mkdir {2} 2>/dev/null; then ({3}; rmdir {2}; if [ -x {0} ]; then {1}; fi) </dev/null >/dev/null 2>&1 & fi; fi)sh",
      e, share, lock, install);

  for (auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    const bool prompt = event == "beforeSubmitPrompt";
    for (auto& entry : entries) {
      if (!is_ours_cursor(entry)) continue;
      // P is set before the bodies, because both the share and update steps read it.
      entry["command"] = fmt::format(
          R"sh({0}; mkdir -p "$HOME/.kestrune"; P="$HOME/.kestrune/cursor-cloud-share.pid"; {1}; {2})sh",
          guard, prompt ? prompt_body : other_body, run);
      // Only the prompt's script may run the install in the foreground.
      if (prompt) entry["timeout"] = 180;
    }
  }
  return {};
}

}  // namespace install
