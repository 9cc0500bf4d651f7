// Codex's hook entries in hooks.json, and the trust records of its handlers.
#include <algorithm>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "hook/adapter/codex.hpp"
#include "setup/install.hpp"
#include "setup/install_tables.hpp"

namespace install {

namespace fs = std::filesystem;

namespace {

// `tool_matcher` gives the group codex_tool_matcher; `timeout` is in seconds.
struct CodexRow {
  std::string_view event;
  bool tool_matcher;
  int timeout;
  bool is_async;
};

// Anchored at both ends, so only these exact tool names match, with or without one of the two
// optional prefixes.
constexpr std::string_view codex_tool_matcher =
    "^(Bash|apply_patch|update_plan|request_user_input|(multi_agent_v1|collaboration)?(spawn_"
    "agent|wait_agent|followup_task|send_message|send_input|resume_agent))$";

// Only SessionStart and SessionEnd are synchronous, and SessionEnd and Interrupt get 3 seconds.
constexpr std::array<CodexRow, 10> codex_rows{{
    {"SessionStart", false, 10, false},
    {"SessionEnd", false, 3, false},
    {"UserPromptSubmit", false, 10, true},
    {"Stop", false, 10, true},
    {"Interrupt", false, 3, true},
    {"SubagentStart", false, 10, true},
    {"SubagentStop", false, 10, true},
    {"PermissionRequest", false, 10, true},
    {"PreToolUse", true, 10, true},
    {"PostToolUse", true, 10, true},
}};

// Holds two more events than codex_rows, so PreCompact and PostCompact handlers added by others
// still get keys in codex_hook_entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> event_keys{{
    {"SessionStart", "session_start"},
    {"SessionEnd", "session_end"},
    {"UserPromptSubmit", "user_prompt_submit"},
    {"Stop", "stop"},
    {"Interrupt", "interrupt"},
    {"SubagentStart", "subagent_start"},
    {"SubagentStop", "subagent_stop"},
    {"PermissionRequest", "permission_request"},
    {"PreToolUse", "pre_tool_use"},
    {"PostToolUse", "post_tool_use"},
    {"PreCompact", "pre_compact"},
    {"PostCompact", "post_compact"},
}};

// Object keys are sorted byte-wise and nothing is indented, so equal values give equal text:
// {"b":1,"a":[2]} becomes {"a":[2],"b":1}. Arrays keep their order, and other values go through
// json::dump_to.
void put_canonical(std::string& out, const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::pair<const std::string*, const json::Value*>> members;
    for (const auto& [k, m] : v.items()) members.emplace_back(&k, &m);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      json::put_string(out, *members[i].first);
      out += ':';
      put_canonical(out, *members[i].second);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      put_canonical(out, v[i]);
    }
    out += ']';
  } else {
    json::dump_to(out, v);
  }
}

/// The time-out that Codex takes for a handler's "timeout" value under
/// `event_key`.
std::int64_t trust_timeout(const json::Value* timeout, std::string_view event_key) {
  // The default is 1 second for interrupt and session_end, 600 otherwise. An unsigned value is
  // clamped to INT64_MAX and a non-negative signed one is taken; both are raised to at least 1. A
  // negative or non-integer value keeps the default. Short events are capped at 3: 10 on
  // session_end gives 3, and 0 on stop gives 1.
  const bool short_event = event_key == "interrupt" || event_key == "session_end";
  std::int64_t t = short_event ? 1 : 600;
  if (timeout && timeout->is_number_unsigned())
    t = std::max<std::int64_t>(1, static_cast<std::int64_t>(
                                      std::min<std::uint64_t>(timeout->get<std::uint64_t>(),
                                                              INT64_MAX)));
  else if (timeout && timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)
    t = std::max<std::int64_t>(1, timeout->get<std::int64_t>());
  return short_event ? std::min<std::int64_t>(t, 3) : t;
}

}  // namespace

// Local has no Codex file, which after_install relies on when it skips Codex's messages.
std::optional<fs::path> codex_hooks_path(install::ScopeArg scope, const fs::path& folder) {
  switch (scope) {
    case install::ScopeArg::User: {
      auto home = adapter::codex::codex_home();
      if (!home) return std::nullopt;
      return *home / "hooks.json";
    }
    case install::ScopeArg::Project:
      return folder / agents::codex.folder / "hooks.json";
    case install::ScopeArg::Local:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_ours_codex(const json::Value& handler) { return command_holds(handler, codex_marker); }

// Unknown event names give nullopt, and codex_hook_entries skips them.
std::optional<std::string_view> codex_event_key(std::string_view event) {
  for (const auto& [name, key] : event_keys)
    if (name == event) return key;
  return std::nullopt;
}

// From a command `<program> <codex_marker>`, it strips the marker and trailing whitespace to build
// `<program> <sharing_marker>`. It returns the original command followed by that sharer in the
// background: detached by setsid when available, reading /dev/null, and appending to
// watch-remote.log. The doubled braces are fmt's escape for a literal ${...}.
std::string codex_cloud_starter(std::string_view command) {
  std::string_view starter = command;
  if (starter.ends_with(codex_marker)) starter.remove_suffix(codex_marker.size());
  while (!starter.empty() && (starter.back() == ' ' || starter.back() == '\t' ||
                              starter.back() == '\n' || starter.back() == '\r'))
    starter.remove_suffix(1);
  const std::string sharer = fmt::format("{} {}", starter, sharing_marker);
  return fmt::format(
      R"sh({0}; (if command -v setsid >/dev/null; then exec setsid {1}; else exec {1}; fi) </dev/null >>"${{KESTRUNE_HOME:-$HOME/.kestrune}}/watch-remote.log" 2>&1 &)sh",
      command, sharer);
}

// Refuses a command without codex_marker and clears old entries first. In cloud mode, SessionStart
// also starts the sharer, and no handler is marked async. Every handler gets its row's time-out.
Result install_codex(json::Value& hooks_file, std::string_view command, bool cloud) {
  if (command.find(codex_marker) == std::string_view::npos)
    return std::unexpected(refusal(codex_marker, command));
  if (auto removed = remove_ours(hooks_file, is_ours_codex); !removed)
    return std::unexpected(removed.error());
  auto hooks = hooks_object(hooks_file);
  if (!hooks) return std::unexpected(hooks.error());
  for (const auto& row : codex_rows) {
    const bool start = row.event == "SessionStart";
    json::Value handler =
        command_handler(cloud && start ? codex_cloud_starter(command) : std::string(command));
    handler["timeout"] = row.timeout;
    if (row.is_async && !cloud) handler["async"] = true;
    json::Value group = json::Value::object();
    if (row.tool_matcher) group["matcher"] = std::string(codex_tool_matcher);
    group["hooks"] = json::Value::array({std::move(handler)});
    if (auto added = append_group(**hooks, std::string(row.event), std::move(group),
                                  "hooks.{} isn't a list");
        !added)
      return added;
  }
  return {};
}

// Flattens the file into one entry per handler, with its event key, group and handler indices, the
// matcher when it is a string, and whether it is ours. Unknown events, non-array event lists and
// non-object groups are skipped.
std::vector<Placed> codex_hook_entries(const json::Value& hooks_file) {
  std::vector<Placed> placed;
  const json::Value* hooks = json::member(hooks_file, "hooks");
  if (!hooks || !hooks->is_object()) return placed;
  for (const auto& [event, groups] : hooks->items()) {
    const auto key = codex_event_key(event);
    if (!key || !groups.is_array()) continue;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const json::Value& group = groups[g];
      if (!group.is_object()) continue;
      const json::Value* matcher = json::member(group, "matcher");
      const std::string* matcher_text = matcher ? json::string_at(*matcher) : nullptr;
      const json::Value* handlers = json::member(group, "hooks");
      if (!handlers || !handlers->is_array()) continue;
      for (std::size_t h = 0; h < handlers->size(); ++h) {
        const json::Value& handler = (*handlers)[h];
        placed.push_back({std::string(*key), handler, g, h,
                          matcher_text ? std::optional<std::string>(*matcher_text) : std::nullopt,
                          is_ours_codex(handler)});
      }
    }
  }
  return placed;
}

std::string canonical_json(const json::Value& v) {
  std::string out;
  put_canonical(out, v);
  return out;
}

// Normalizes a handler: "command" is copied or null, "timeout" goes through trust_timeout, "async"
// is false unless it is boolean true, and "statusMessage" is copied when present. The matcher is
// kept except for stop, interrupt and user_prompt_submit.
json::Value trust_record(const Placed& placed) {
  const json::Value& h = placed.handler;
  json::Value record = json::Value::object();
  record["type"] = "command";
  const json::Value* command = json::member(h, "command");
  record["command"] = command ? *command : json::Value(nullptr);
  record["timeout"] = trust_timeout(json::member(h, "timeout"), placed.event_key);
  const json::Value* is_async = json::member(h, "async");
  record["async"] = is_async && is_async->is_boolean() ? is_async->get<bool>() : false;
  if (const json::Value* status = json::member(h, "statusMessage")) record["statusMessage"] = *status;

  json::Value out = json::Value::object();
  out["event_name"] = placed.event_key;
  out["hooks"] = json::Value::array({std::move(record)});
  const std::string_view k = placed.event_key;
  if (placed.matcher && k != "stop" && k != "interrupt" && k != "user_prompt_submit")
    out["matcher"] = *placed.matcher;
  return out;
}

}  // namespace install
