// A Cursor chat's identity (node ids, the cloud test, cloud ids) and the
// hooks' ties to Cursor's cloud agents. Linking cloud subagents, the made-up
// session start and the cloud names are not built yet: their functions
// answer nothing.

#include <fmt/format.h>

#include "adapter/cursor.hpp"
#include "text.hpp"

namespace adapter {

namespace cursor {

std::string node_id(std::string_view conversation, std::optional<std::string_view> subagent) {
  if (subagent) return fmt::format("cursor:{}/{}", conversation, *subagent);
  return fmt::format("cursor:{}", conversation);
}

bool in_cloud() { return text::env_set("CLOUD_AGENT_ALL_SECRET_NAMES"); }

bool is_cloud_id(std::string_view id) {
  while (id.starts_with("bc-")) id.remove_prefix(3);
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<SubagentPlace> cloud_place(std::string_view, std::string_view, const json::Value&) {
  return std::nullopt;
}

void offer_cloud_task(std::string_view, std::string_view, std::string_view, std::string_view) {}

std::optional<std::string> metadata_name(std::string_view) { return std::nullopt; }

std::optional<std::string> cached_cloud_name(std::string_view) { return std::nullopt; }

}  // namespace cursor

std::optional<Draft> Cursor::start(const json::Value&) const {
  // Only Cursor's cloud agents get a session start made up for them.
  return std::nullopt;
}

}  // namespace adapter
