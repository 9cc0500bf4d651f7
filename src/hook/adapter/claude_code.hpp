// Claude Code's hooks: payloads to drafts, and the readers of Claude Code's
// session transcripts (JSON-lines files) that give sessions their titles and
// tell whether a stopped session still has background commands running.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents.hpp"
#include "core/event.hpp"
#include "core/store.hpp"
#include "hook/adapter/adapter.hpp"
#include "hook/adapter/shell.hpp"

namespace adapter {

/// The adapter of Claude Code's hooks, reading Claude Code's files through
/// `files`.
class ClaudeCode final : public Adapter {
 public:
  explicit ClaudeCode(const store::Files& files = store::disk()) : files_(files) {}
  std::string_view provider() const override { return agents::claude_code.provider; }
  std::string_view adapter() const override { return "claude-code@1"; }
  std::expected<Translation, std::string> translate(const json::Value& payload,
                                                    bool capture_bodies) const override;
  std::optional<std::string_view> env_file() const override { return "CLAUDE_ENV_FILE"; }

 private:
  const store::Files& files_;
};

namespace claude_code {

/// How much of a transcript's end the title readers look at.
inline constexpr std::size_t title_tail = 262'144;

/// "claude-code:{session}", or "claude-code:{session}/{agent}" for an agent.
std::string node_id(std::string_view session, std::optional<std::string_view> agent);

/// The agent launch in a tool call's shell command ("tool_input.command"),
/// with the extra programs of KESTRUNE_AGENT_COMMANDS; none when none.
std::optional<shell::Launch> launch_in_command(const json::Value& payload);

/// The title of the last "custom-title" line of a transcript text, trimmed
/// and cut to 200 characters; none when no line has a non-blank one.
std::optional<std::string> title_in(std::string_view text);

/// The title saved in "custom-title.json" in the folder named like the
/// transcript without its extension; none on any failure.
std::optional<std::string> saved_title(const std::filesystem::path& transcript,
                                       const store::Files& files);

/// The title in the transcript's last 256 KiB, else its saved title.
std::optional<std::string> title_of(const std::filesystem::path& transcript,
                                    const store::Files& files);

/// The items of a TodoWrite "todos" array: usable entries, numbered by their
/// position from 1.
std::vector<event::TaskItem> todo_items(const json::Value& todos);

/// The last 256 KiB of the payload's "transcript_path" file; none without
/// a path or when it can't be read.
std::optional<std::string> transcript_tail(const json::Value& payload, const store::Files& files);

/// A status with `state` and the title of `text` (the transcript text read),
/// falling back on the payload transcript's saved title.
event::Status titled_status(event::State state, const json::Value& payload,
                            const std::optional<std::string>& text, const store::Files& files);

/// A status "input_required" with an optional summary.
event::Status asking(event::Text summary);

/// The status of a Stop or an idle notification: "idle" on an agent; for the
/// session "working" while background commands run, with the title. Reads
/// the whole transcript in one pass, holding one line at a time.
Draft stop_status(const json::Value& payload, std::string_view session,
                  const store::Files& files);

/// The draft of a PostToolUse payload, by its tool name, or none.
std::optional<Draft> tool_result(const json::Value& payload, std::string_view session,
                                 bool capture_bodies);

}  // namespace claude_code
}  // namespace adapter
