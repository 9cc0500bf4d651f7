// Claude Code's hook entries, and the grouped hook layout that Claude Code
// and Codex share.
#include <cstdlib>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/paths.hpp"
#include "core/site.hpp"
#include "setup/install.hpp"
#include "setup/install_tables.hpp"

namespace install {

namespace fs = std::filesystem;

// User scope uses CLAUDE_CONFIG_DIR when it is set and non-empty; otherwise the Claude folder
// under home, or nullopt when home is unknown. Local scope writes settings.local.json beside the
// project's settings.json.
std::optional<fs::path> claude_settings_path(install::ScopeArg scope, const fs::path& folder) {
  switch (scope) {
    case install::ScopeArg::User: {
      if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir)
        return fs::path(dir) / "settings.json";
      auto home = paths::home_dir();
      if (!home) return std::nullopt;
      return *home / agents::claude_code.folder / "settings.json";
    }
    case install::ScopeArg::Project:
      return folder / agents::claude_code.folder / "settings.json";
    case install::ScopeArg::Local:
      return folder / agents::claude_code.folder / "settings.local.json";
  }
  // Reached only by a value outside the enum.
  return std::nullopt;
}

// Plain substring search in the handler's "command" string; false when it is missing or not a
// string.
bool command_holds(const json::Value& handler, std::string_view marker) {
  const json::Value* command = json::member(handler, "command");
  const std::string* text = command ? json::string_at(*command) : nullptr;
  return text && text->find(marker) != std::string::npos;
}

// Both markers count, so the cloud variant's sharing handler is removed along with the recording
// ones.
bool is_ours_claude(const json::Value& handler) {
  return command_holds(handler, claude_marker) || command_holds(handler, sharing_marker);
}

// Creates an empty "hooks" object when absent. The returned pointer points into `settings` and is
// meant to be used before anything else reshapes it.
std::expected<json::Value*, std::string> hooks_object(json::Value& settings) {
  if (!settings.is_object()) return std::unexpected("settings file isn't a JSON object");
  if (!settings.contains("hooks")) settings["hooks"] = json::Value::object();
  json::Value& hooks = settings["hooks"];
  if (!hooks.is_object()) return std::unexpected("settings.hooks isn't an object");
  return &hooks;
}

// Returns how many handlers matched. Groups without a handler list are kept untouched, groups left
// with no handlers are dropped, and then events left with no groups. "hooks" itself goes only when
// it ends empty and something was removed, so an already empty "hooks" stays.
std::expected<std::size_t, std::string> remove_ours(json::Value& settings, const Predicate& ours) {
  if (!settings.is_object() || !settings.contains("hooks")) return 0;
  json::Value& hooks = settings["hooks"];
  if (!hooks.is_object()) return std::unexpected("settings.hooks isn't an object");
  std::size_t removed = 0;
  std::vector<std::string> emptied;
  for (auto& [event, groups] : hooks.items()) {
    // Non-arrays and empty lists are skipped, so they are never dropped as emptied events.
    if (!groups.is_array() || groups.empty()) continue;
    json::Value kept_groups = json::Value::array();
    for (auto& group : groups) {
      json::Value* handlers = group.is_object() && group.contains("hooks") ? &group["hooks"] : nullptr;
      if (!handlers || !handlers->is_array() || handlers->empty()) {
        kept_groups.push_back(std::move(group));
        continue;
      }
      json::Value kept = json::Value::array();
      for (auto& handler : *handlers) {
        if (ours(handler))
          ++removed;
        else
          kept.push_back(std::move(handler));
      }
      // Example: a group holding only our handler is dropped; one also holding another tool's
      // handler keeps just that handler.
      if (kept.empty()) continue;
      *handlers = std::move(kept);
      kept_groups.push_back(std::move(group));
    }
    // Erasing is deferred until after the loop, because erasing during items() would break the
    // iteration.
    if (kept_groups.empty()) emptied.push_back(event);
    groups = std::move(kept_groups);
  }
  for (const auto& event : emptied) hooks.erase(event);
  if (hooks.empty() && removed > 0) settings.erase("hooks");
  return removed;
}

// Lists each event that has at least one matching handler in any group. It only reads, so missing
// or wrongly typed parts are skipped rather than reported.
std::vector<std::string> events_with_ours(const json::Value& settings, const Predicate& ours) {
  std::vector<std::string> events;
  const json::Value* hooks = json::member(settings, "hooks");
  if (!hooks || !hooks->is_object()) return events;
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    bool found = false;
    for (const auto& group : groups) {
      const json::Value* handlers = json::member(group, "hooks");
      if (!handlers || !handlers->is_array()) continue;
      for (const auto& handler : *handlers) found = found || ours(handler);
    }
    if (found) events.push_back(event);
  }
  return events;
}

// `list_error` is a runtime format string whose one placeholder takes the event name. The event's
// list is created when absent.
Result append_group(json::Value& hooks, const std::string& event, json::Value group,
                    std::string_view list_error) {
  if (!hooks.contains(event)) hooks[event] = json::Value::array();
  json::Value& list = hooks[event];
  if (!list.is_array()) return std::unexpected(fmt::format(fmt::runtime(list_error), event));
  list.push_back(std::move(group));
  return {};
}

namespace {

// With no matcher, the group has only "hooks".
json::Value group_of(std::optional<std::string_view> matcher, json::Value handlers) {
  json::Value group = json::Value::object();
  if (matcher) group["matcher"] = std::string(*matcher);
  group["hooks"] = std::move(handlers);
  return group;
}

// The cloud variant's guard and the program's place in a cloud.
constexpr std::string_view claude_guard = R"sh([ "$CLAUDE_CODE_REMOTE" = true ] || exit 0)sh";

}  // namespace

json::Value command_handler(std::string_view command) {
  json::Value handler = json::Value::object();
  handler["type"] = "command";
  handler["command"] = std::string(command);
  return handler;
}

// A command without claude_marker is refused, since remove_ours could not find it again. Old
// entries are removed first, so reinstalling never duplicates them. Each row's handler is either
// async or given a 10-second time-out.
Result install_claude_code(json::Value& settings, std::string_view command) {
  if (command.find(claude_marker) == std::string_view::npos)
    return std::unexpected(refusal(claude_marker, command));
  if (auto removed = remove_ours(settings, is_ours_claude); !removed)
    return std::unexpected(removed.error());
  auto hooks = hooks_object(settings);
  if (!hooks) return std::unexpected(hooks.error());
  for (const auto& row : claude_rows) {
    json::Value handler = command_handler(command);
    if (row.is_async)
      handler["async"] = true;
    else
      handler["timeout"] = 10;
    json::Value handlers = json::Value::array({std::move(handler)});
    if (auto added = append_group(**hooks, std::string(row.event),
                                  group_of(row.matcher, std::move(handlers)),
                                  "settings.hooks.{} isn't a list");
        !added)
      return added;
  }
  return {};
}

// Empty for the default site, so commands carry --url only for other sites. The site must be
// trimmed first for this comparison to match.
std::string site_option(std::string_view trimmed_site) {
  return trimmed_site == site::default_url ? std::string()
                                           : fmt::format(" --url={}", trimmed_site);
}

std::string_view trim_site(std::string_view site) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  return site;
}

Result install_claude_code_cloud(json::Value& settings, std::string_view site) {
  if (auto removed = remove_ours(settings, is_ours_claude); !removed)
    return std::unexpected(removed.error());
  auto hooks = hooks_object(settings);
  if (!hooks) return std::unexpected(hooks.error());
  const std::string_view trimmed = trim_site(site);
  const std::string e(cloud_exe);
  for (const auto& row : claude_rows) {
    json::Value handlers = json::Value::array();
    // Synchronous rows get two handlers. The first installs the program through install.sh when it
    // is not executable and then records; 180 seconds leaves room for the download, and `exit 0`
    // keeps a failed install from failing the hook. The second, async, polls up to 180 times a
    // second apart for the program, then runs the sharer.
    if (!row.is_async) {
      json::Value first = command_handler(fmt::format(
          R"sh({0}; [ -x {1} ] || curl -fsSL {2}/install.sh | KESTRUNE_INSTALL_DIR="$HOME/.local/bin" sh >/dev/null 2>&1; {1} {3}; exit 0)sh",
          claude_guard, e, trimmed, claude_marker));
      first["timeout"] = 180;
      json::Value second = command_handler(fmt::format(
          R"sh({0}; for i in $(seq 180); do [ -x {1} ] && break; sleep 1; done; exec {1} {2}{3})sh",
          claude_guard, e, sharing_marker, site_option(trimmed)));
      second["async"] = true;
      handlers.push_back(std::move(first));
      handlers.push_back(std::move(second));
    } else {
      // Async rows only record, and only when the program is already installed.
      json::Value handler = command_handler(
          fmt::format(R"sh({0}; [ -x {1} ] && {1} {2}; exit 0)sh", claude_guard, e, claude_marker));
      handler["async"] = true;
      handlers.push_back(std::move(handler));
    }
    if (auto added = append_group(**hooks, std::string(row.event),
                                  group_of(row.matcher, std::move(handlers)),
                                  "settings.hooks.{} isn't a list");
        !added)
      return added;
  }
  return {};
}

}  // namespace install
