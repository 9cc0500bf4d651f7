// Cursor's hooks (its app, its command-line agent and its cloud agents):
// payloads to drafts, and a chat's identity. Cursor's stores, its cloud
// agents, the app states written into the logs and the shell approval guess
// have headers of their own beside this one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/agents.hpp"
#include "hook/adapter/adapter.hpp"

namespace adapter {

/// The adapter of Cursor's hooks. Cursor expects "{}" on standard output.
class Cursor final : public Adapter {
 public:
  std::string_view provider() const override { return agents::cursor.provider; }
  std::string_view adapter() const override { return "cursor@1"; }
  std::expected<Translation, std::string> translate(const json::Value& payload,
                                                    bool capture_bodies) const override;
  bool replies_on_stdout() const override { return true; }
  std::optional<Draft> start(const json::Value& payload) const override;
  bool start_if_missing() const override { return true; }
};

namespace cursor {

// ---- A chat's identity ------------------------------------------------------

/// "cursor:{conversation}", or "cursor:{conversation}/{subagent}".
std::string node_id(std::string_view conversation, std::optional<std::string_view> subagent);

/// Whether the hook runs on one of Cursor's cloud machines
/// (CLOUD_AGENT_ALL_SECRET_NAMES is set, whatever its value).
bool in_cloud();

/// Whether `id`, with every leading "bc-" removed, is 1 to 64 characters of
/// 0-9, a-f, A-F and "-" (a cloud agent's conversation id).
bool is_cloud_id(std::string_view id);

/// Where a chat's events go when the chat runs as a subagent of another chat.
struct SubagentPlace {
  std::string root;          // conversation id of the top chat, whose log is written
  std::string node;          // this chat's node inside the root chat's graph
  std::string parent;        // node of the chat or subagent that started it
  std::string tool_call_id;  // the tool call that started it (empty from a cloud link)
  std::optional<std::string> type_name;  // the subagent's type (CLI store only)
  bool from_cli = false;     // read from the CLI chat store, not a cloud link

  bool operator==(const SubagentPlace&) const = default;
};

}  // namespace cursor
}  // namespace adapter
