// Codex's hooks: payloads to drafts, and the readers of Codex's own files
// (the session index and the rollouts) and of a Codex session's own log.
//
// Codex's hooks say little about the agents a session starts, so the adapter
// fills in from Codex's files: titles from session_index.jsonl, an agent's
// parent, nickname and purpose from its rollout's session_meta line, and the
// turn's records that tell a plan, a question or the end of work. It also
// reads back the session's own log to close agents that were left open.
//
// Every reader here only reads: nothing of Codex's home is written, locked or
// cached, reads are bounded (file tails, one first line, 7 day folders), and
// a missing, malformed or half-written file gives nothing rather than an error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agents.hpp"
#include "hook/adapter/adapter.hpp"

namespace adapter {

/// The adapter of Codex's hooks.
class Codex final : public Adapter {
 public:
  std::string_view provider() const override { return agents::codex.provider; }
  std::string_view adapter() const override { return "codex@1"; }
  std::expected<Translation, std::string> translate(const json::Value& payload,
                                                    bool capture_bodies) const override;
};

namespace codex {

// ---- Codex's files and the own log ----------------------------------------

/// Bytes read at most from the end of the session index.
inline constexpr std::size_t index_tail = 262'144;
/// Bytes read at most from the end of a rollout file.
inline constexpr std::size_t rollout_tail_bytes = 524'288;
/// Bytes read at most from the end of a session's own log.
inline constexpr std::size_t own_log_tail = 65'536;
/// Bytes read at most for a rollout's first line.
inline constexpr std::size_t first_line_limit = 1'048'576;
/// Day folders that a walk of the rollouts looks into at most.
inline constexpr int day_folder_budget = 7;

/// Codex's home folder: $CODEX_HOME when set and not empty, else its folder in
/// the home folder; none without a home folder. Read afresh at every call.
std::optional<std::filesystem::path> codex_home();

/// The trimmed thread name (cut to 200 characters) of the last index line
/// whose "id" is `id`, in an index text read by the caller; none when that
/// line has no name or no line has the id.
std::optional<std::string> title_in(std::string_view index_text, std::string_view id);

/// title_in of the last 256 KiB of Codex's session index.
std::optional<std::string> title_of(std::string_view id);

/// The "payload" of a rollout's first line when it is a session_meta record
/// (null when it has none); none when the line is longer than 1 MiB, not
/// UTF-8, not JSON, or the file is no readable regular file.
std::optional<json::Value> session_meta(const std::filesystem::path& rollout);

/// The paths of a folder's entries in descending path order; empty when the
/// folder can't be listed.
std::vector<std::filesystem::path> dir_entries(const std::filesystem::path& folder);

/// The rollout files ("rollout-*.jsonl") of the 7 newest day folders under a
/// sessions root (year/month/day), newest day first, each day in descending
/// name order. Empty day folders use up the budget too.
std::vector<std::filesystem::path> rollout_files(const std::filesystem::path& root);

/// The first line of `text` that is the record of `kind` ("type" or
/// payload.type) for the turn (payload.turn_id), parsed; none when none is.
std::optional<json::Value> turn_record(std::string_view text, std::string_view turn,
                                       std::string_view kind);

/// The last 64 KiB of the session's own log from its first whole line on;
/// none when there is no data folder or no readable log.
std::optional<std::string> own_log(std::string_view session);

/// The lines of `log_text` that parse as JSON, in order; with `keep`, only
/// the lines it accepts are parsed (a cheap filter before parsing).
std::vector<json::Value> events_in(std::string_view log_text,
                                   const std::function<bool(std::string_view)>& keep = {});

// ---- Tool events ------------------------------------------------------------

/// The payload's "tool_name" with a "multi_agent_v1" or "collaboration"
/// prefix removed when an agent tool's name follows it; "" when missing.
std::string tool_name(const json::Value& payload);

/// The valid agent ids of the tool input's "targets" array with their index
/// among the kept ones.
std::vector<std::pair<std::size_t, std::string>> wait_targets(const json::Value& tool_input);

/// The Codex thread id that a tool's target names: the target itself when it
/// has a thread id's form, else the id of the newest rollout of this session
/// whose agent_path ends in the target (or that has no agent_path).
std::optional<std::string> agent_for_target(const json::Value& payload, std::string_view session,
                                            std::string_view target);

/// The (agent, error text) pairs of a wait_agent response: its "status" map
/// first, then its "agents" list.
std::vector<std::pair<std::string, std::string>> errored_agents(const json::Value& response);

/// A readable label from the last part of a path: "_" and "-" made spaces,
/// trimmed, first character upper-cased, cut to 200 characters; none when
/// nothing is left.
std::optional<std::string> task_label(std::string_view path);

/// The drafts of a PreToolUse hook, on `this_node` unless another is named.
std::vector<Draft> pre_tool_use(const json::Value& payload, std::string_view session,
                                const std::string& this_node, bool capture_bodies);

/// The drafts of a PostToolUse hook, on `this_node` unless another is named.
std::vector<Draft> post_tool_use(const json::Value& payload, std::string_view session,
                                 const std::string& this_node);

// ---- Agents left open -------------------------------------------------------

/// The "node" texts of the recorded events of type `type`.
std::set<std::string> nodes_of_type(const std::vector<json::Value>& events, std::string_view type);

/// The nodes with an agent.spawned and no agent.finished, in byte order.
std::vector<std::string> open_agents(const std::vector<json::Value>& events);

/// agent.finished "canceled" for every agent the session's log shows open.
std::vector<Draft> close_on_resume(std::string_view session);

/// At a turn's end: spawn requests that never started an agent returned and
/// finished as failed, then open agents whose rollout ends in an error
/// finished as failed.
std::vector<Draft> close_after_turn(const json::Value& payload, std::string_view session,
                                    const std::string& session_node);

/// agent.finished "failed" for each open node whose rollout (the first of
/// `files` named "-{agent}.jsonl") has a last task_complete with an error.
std::vector<Draft> failed_agents(const std::vector<std::string>& open,
                                 const std::vector<std::filesystem::path>& files);

// ---- Turn ends ----------------------------------------------------------------

/// The question that ends the payload's "last_assistant_message": its last
/// non-blank line without emphasis marks, when it ends in "?".
std::optional<std::string> question_in(const json::Value& payload);

/// The summary of the session's latest status when it is a question still
/// waiting for its answer ("Asks..." with state input_required).
std::optional<std::string> pending_ask(std::string_view session, std::string_view session_node);

// ---- Text helpers shared by the readers -----------------------------------

/// The lines of `text` (as text::lines gives them) that contain `needle`, in
/// order, each once; one fast search over the whole text finds them.
std::vector<std::string_view> lines_with(std::string_view text, std::string_view needle);


/// Whether `id` is 1 to 128 ASCII letters, digits, "_" or "-".
bool valid_id(std::string_view id);

}  // namespace codex
}  // namespace adapter
