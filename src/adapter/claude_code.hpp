// Claude Code's hooks: payloads to drafts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/adapter.hpp"
#include "adapter/shell.hpp"

namespace adapter {

/// The adapter of Claude Code's hooks.
class ClaudeCode final : public Adapter {
 public:
  std::string_view provider() const override { return "claude-code"; }
  std::string_view adapter() const override { return "claude-code@1"; }
  std::expected<Translation, std::string> translate(const json::Value& payload,
                                                    bool capture_bodies) const override;
  std::optional<std::string_view> env_file() const override { return "CLAUDE_ENV_FILE"; }
};

namespace claude_code {

/// "claude-code:{session}", or "claude-code:{session}/{agent}" for an agent.
std::string node_id(std::string_view session, std::optional<std::string_view> agent);

/// The agent launch in a tool call's shell command ("tool_input.command"),
/// with the extra programs of KESTRUNE_AGENT_COMMANDS; none when none.
std::optional<shell::Launch> launch_in_command(const json::Value& payload);

/// The text of the file at `path` (invalid UTF-8 replaced), or with `tail`
/// only its last `limit` bytes from the first whole line on; none on failure.
std::optional<std::string> read_tail(const std::filesystem::path& path, bool tail,
                                     std::size_t limit);

}  // namespace claude_code
}  // namespace adapter
