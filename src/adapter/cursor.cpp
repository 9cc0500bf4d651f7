/*
 * Turns a Cursor hook payload into a Translation, taking the conversation id from
 * "conversation_id" or else "session_id". A payload with "parent_tool_call_id" gets an empty draft
 * list. The lower-camel hooks sessionStart and sessionEnd become drafts at the conversation's
 * node, and any other hook goes to unknown_hook. start makes no draft for any payload.
 */
#include "adapter/cursor.hpp"

#include <fmt/format.h>

#include "paths.hpp"

namespace adapter {

namespace cursor {

std::string node_id(std::string_view conversation, std::optional<std::string_view> subagent) {
  if (subagent) return fmt::format("cursor:{}/{}", conversation, *subagent);
  return fmt::format("cursor:{}", conversation);
}

}  // namespace cursor

std::expected<Translation, std::string> Cursor::translate(const json::Value& payload,
                                                          bool) const {
  auto conversation = json_at(payload, {"conversation_id"});
  if (!conversation) conversation = json_at(payload, {"session_id"});
  // The error names conversation_id even though "session_id" was tried too.
  if (!conversation) return std::unexpected(std::string("payload has no conversation_id"));
  Translation out{paths::file_key("cursor", *conversation), {}};
  // Hooks that run inside a tool call of another chat record nothing.
  if (json_at(payload, {"parent_tool_call_id"})) return out;

  std::string node = cursor::node_id(*conversation, std::nullopt);
  std::string_view hook = json_at(payload, {"hook_event_name"}).value_or("");
  auto text = [&](std::string_view key) -> event::Text {
    if (auto v = json_at(payload, {key})) return std::string(*v);
    return std::nullopt;
  };

  if (hook == "sessionStart") {
    event::SessionStarted started;
    started.cwd = text("cwd");
    // The first workspace root, when present, replaces "cwd".
    if (auto root = json_at(payload, {"workspace_roots", "0"})) started.cwd = std::string(*root);
    // Only an explicit boolean true sets the source; a missing or false value leaves source unset.
    if (json_bool_at(payload, {"is_background_agent"}) == true) started.source = "background";
    started.transcript_path = text("transcript_path");
    out.drafts.push_back(Draft::make(node, std::move(started)));
  } else if (hook == "sessionEnd") {
    out.drafts.push_back(Draft::make(node, event::SessionEnded{text("reason")}));
  } else {
    out.drafts.push_back(unknown_hook(node, hook, payload));
  }
  return out;
}

std::optional<Draft> Cursor::start(const json::Value&) const {
  // Only Cursor's cloud agents get a session start made up for them.
  return std::nullopt;
}

}  // namespace adapter
