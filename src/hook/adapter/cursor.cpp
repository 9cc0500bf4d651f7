/*
 * Turns each Cursor hook payload, from the app, the command-line agent or a cloud agent, into
 * drafts for one chat's log. Cursor::translate first reads the conversation id and checks whether
 * the chat runs as a subagent of another chat, using the CLI chat store and then the cloud link.
 * That choice fixes both the node the drafts are about and the log file they go to. It then
 * dispatches on hook_event_name to the helpers: tool hooks go to pre_tool_use and post_tool_use,
 * turn ends go to stop_drafts, and shell hooks go to shell_draft, which labels each command by a
 * hash so its before and after events match.
 */
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_approval.hpp"
#include "hook/adapter/cursor_cloud.hpp"
#include "hook/adapter/cursor_internal.hpp"
#include "hook/adapter/cursor_store.hpp"

#include <fmt/format.h>

#include "core/link.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "hook/adapter/claude_code.hpp"

namespace adapter {

namespace cursor {

namespace {

// Copies the string found at `path` into owned text, or gives none when the path has no string.
event::Text text_of(const json::Value& value, std::initializer_list<std::string_view> path) {
  if (auto v = json_at(value, path)) return std::string(*v);
  return std::nullopt;
}

// None stays none; otherwise the text is truncated to at most `max` characters by
// event::truncate_chars.
event::Text cut(std::optional<std::string_view> text, std::size_t max) {
  if (!text) return std::nullopt;
  return event::truncate_chars(*text, max);
}

/// The place of a command-line subagent's chat from its store, or none.
std::optional<SubagentPlace> cli_place(std::string_view conversation) {
  // Only chats that the CLI store records as subagents get a place. The node sits under the root
  // chat, keyed by the first line of the starting tool call id, and the parent defaults to the
  // root chat's own node.
  auto chat = cli_chat_of(conversation);
  if (!chat || !chat->subagent) return std::nullopt;
  const SubagentInfo& info = *chat->subagent;
  SubagentPlace place;
  place.root = info.root_parent;
  place.node = node_id(info.root_parent, first_line(info.tool_call_id));
  place.parent = node_id(info.root_parent, std::nullopt);
  if (info.parent != info.root_parent) {
    // Started by another subagent: that subagent's node below the root.
    auto parent_chat = cli_chat_of(info.parent);
    // When the parent chat is missing from the store or is not a subagent itself, the parent stays
    // the root node.
    if (parent_chat && parent_chat->subagent)
      place.parent = node_id(info.root_parent, first_line(parent_chat->subagent->tool_call_id));
  }
  place.tool_call_id = info.tool_call_id;
  place.type_name = info.type_name;
  place.from_cli = true;
  return place;
}

Draft subagent_started(const json::Value& payload, std::string_view conversation,
                       const std::string& node, bool capture_bodies, std::string_view subagent_id) {
  // The child node is keyed under this conversation by the first line of the subagent id;
  // subagentStop builds the same id, so the finish lands on this node.
  std::string subagent = first_line(subagent_id);
  std::string child = node_id(conversation, subagent);
  std::string parent = node;
  // The parent is moved only when parent_conversation_id is neither this conversation nor the
  // subagent itself; otherwise the hook's own node stays the parent.
  if (auto other = json_at(payload, {"parent_conversation_id"});
      other && *other != conversation && first_line(*other) != subagent) {
    // Started by another subagent of the same chat.
    parent = node_id(conversation, first_line(*other));
  }
  event::AgentSpawned spawned;
  spawned.agent_type = text_of(payload, {"subagent_type"});
  spawned.purpose = cut(json_at(payload, {"description"}), 200);
  // The task body stands in for a missing description only when bodies may be captured.
  if (!spawned.purpose && capture_bodies) spawned.purpose = cut(json_at(payload, {"task"}), 200);
  spawned.call_id = text_of(payload, {"tool_call_id"});
  // On a cloud machine the full task is handed to offer_cloud_task together with both nodes,
  // whatever capture_bodies is.
  if (in_cloud()) {
    if (auto task = json_at(payload, {"task"})) offer_cloud_task(*task, conversation, child, parent);
  }
  return Draft::make(std::move(child), std::move(spawned)).with_parent(std::move(parent));
}

// A missing status, or any status other than "aborted" or "error", counts as Completed.
event::Outcome outcome_of(std::optional<std::string_view> status) {
  if (status == "aborted") return event::Outcome::Canceled;
  if (status == "error") return event::Outcome::Failed;
  return event::Outcome::Completed;
}

}  // namespace

Draft status_draft(const std::string& node, event::State state, std::optional<std::string> summary) {
  event::Status status;
  status.state = state;
  status.summary = std::move(summary);
  return Draft::make(node, std::move(status));
}

Draft activity_draft(const std::string& node, std::string_view tool) {
  event::Activity activity;
  activity.tool = std::string(tool);
  return Draft::make(node, std::move(activity));
}

// The command comes from the top level or from tool_input. The label is the FNV-1a hash of
// "generation\ncommand" as 16 hex digits, so the command text is never written, and the before and
// after hooks of one command in one generation share a label. With both fields missing, the string
// hashed is just "\n".
Draft shell_draft(const std::string& node, const json::Value& payload, bool may_ask) {
  auto command = json_at(payload, {"command"});
  if (!command) command = json_at(payload, {"tool_input", "command"});
  std::string_view generation = json_at(payload, {"generation_id"}).value_or("");
  std::uint64_t hash = link::fnv1a(fmt::format("{}\n{}", generation, command.value_or("")));
  event::Activity activity;
  activity.tool = "Shell";
  activity.label = fmt::format("command {:016x}", hash);
  activity.may_ask = may_ask;
  return Draft::make(node, std::move(activity));
}

bool is_question(std::optional<std::string_view> reply) {
  if (!reply) return false;
  std::string_view s = *reply;
  while (!s.empty()) {
    text::Char c = text::char_before(s, s.size());
    if (c.code == U'?' || c.code == U'\uFF1F') return true;
    bool closing = text::is_space(c.code) || c.code == U'*' || c.code == U'_' || c.code == U'`' ||
                   c.code == U'"' || c.code == U'\'' || c.code == U')' || c.code == U']' ||
                   c.code == U'\u201D' || c.code == U'\u2019';
    if (!closing) return false;
    s.remove_suffix(c.size);
  }
  return false;
}

// Gives the last line that is not blank, with trailing "\r" and surrounding space trimmed. For
// example, "Plan:\n  Go ahead?\r\n\n" gives "Go ahead?". Empty or all-blank text gives "".
std::string last_line(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view piece = text.substr(0, newline);
    // With no newline left, the whole remainder is consumed, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = text::trim(piece);
    if (!piece.empty()) last = piece;
  }
  return std::string(last);
}

bool unsandboxed(const json::Value& payload) {
  // A missing or non-boolean "sandbox" counts as unsandboxed; only an explicit true does not.
  return json_bool_at(payload, {"sandbox"}) != true;
}

bool is_task_tool(const json::Value& payload) { return json_at(payload, {"tool_name"}) == "Task"; }

// Hooks without tool_use_id add nothing, because the spawn requests and returns are paired by that
// id.
void pre_tool_use(const json::Value& payload, const std::string& node, std::vector<Draft>& out) {
  auto call_id = json_at(payload, {"tool_use_id"});
  if (!call_id) return;
  std::string_view tool = json_at(payload, {"tool_name"}).value_or("");
  if (tool == "Task") {
    event::SpawnRequested request;
    request.call_id = std::string(*call_id);
    request.kind = event::SpawnKind::Agent;
    request.agent_type = text_of(payload, {"tool_input", "subagent_type"});
    request.purpose = cut(json_at(payload, {"tool_input", "description"}), 200);
    const json::Value* input = json::member(payload, "tool_input");
    std::optional<bool> background;
    if (input != nullptr) {
      // run_in_background is preferred and is_background is the fallback; with neither, the spawn
      // counts as foreground.
      background = json_bool_at(*input, {"run_in_background"});
      if (!background) background = json_bool_at(*input, {"is_background"});
    }
    request.background = background.value_or(false);
    out.push_back(Draft::make(node, std::move(request)));
  } else if (tool == "Shell") {
    // A shell command yields a Session request only when claude_code::launch_in_command finds a
    // launch in it; other commands add nothing here.
    auto launch = claude_code::launch_in_command(payload);
    if (!launch) return;
    event::SpawnRequested request;
    request.call_id = std::string(*call_id);
    request.kind = event::SpawnKind::Session;
    request.agent_type = launch->program;
    request.background =
        launch->background || json_bool_at(payload, {"tool_input", "is_background"}) == true;
    request.run = launch->via_run;
    out.push_back(Draft::make(node, std::move(request)));
  } else if (tool == "CreatePlan") {
    // CreatePlan and AskQuestion set the node to InputRequired here, and post_tool_use sets it
    // back to Working.
    out.push_back(status_draft(node, event::State::InputRequired, "Plan ready for your review"));
  } else if (tool == "AskQuestion") {
    // The first question's "prompt" is tried first, then its "question", then a single
    // tool_input.question.
    auto question = json_at(payload, {"tool_input", "questions", "0", "prompt"});
    if (!question) question = json_at(payload, {"tool_input", "questions", "0", "question"});
    if (!question) question = json_at(payload, {"tool_input", "question"});
    std::string summary = question ? fmt::format("Asks: {}", event::truncate_chars(*question, 200))
                                   : std::string("Asks you a question");
    out.push_back(status_draft(node, event::State::InputRequired, std::move(summary)));
  }
}

void post_tool_use(const json::Value& payload, const std::string& node, std::vector<Draft>& out) {
  auto call_id = json_at(payload, {"tool_use_id"});
  if (!call_id) return;
  std::string_view tool = json_at(payload, {"tool_name"}).value_or("");
  // Uses the same Shell test as pre_tool_use, so only the launches that produced a SpawnRequested
  // get a SpawnReturned.
  if (tool == "Task" || (tool == "Shell" && claude_code::launch_in_command(payload))) {
    out.push_back(Draft::make(node, event::SpawnReturned{std::string(*call_id), {}, {}}));
  } else if (tool == "TodoWrite" || tool == "todo_write" || tool == "UpdateTodos") {
    const json::Value* input = json::member(payload, "tool_input");
    const json::Value* todos = input != nullptr ? json::member(*input, "todos") : nullptr;
    if (todos == nullptr || !todos->is_array()) return;
    // Without merge set to true, the list replaces the node's whole task list.
    if (json_bool_at(*input, {"merge"}) != true) {
      out.push_back(Draft::make(node, event::TasksUpdated{todos_in(*todos)}));
      return;
    }
    // A merge names only the items that changed.
    std::size_t position = 0;
    for (const json::Value& todo : *todos) {
      ++position;
      event::TaskUpserted upserted;
      auto id = json_at(todo, {"id"});
      // An item without an id takes its 1-based position instead; for example, the third item
      // becomes "3".
      upserted.id = id ? std::string(*id) : fmt::format("{}", position);
      upserted.text = cut(json_at(todo, {"content"}), 200);
      if (auto status = json_at(todo, {"status"})) upserted.status = task_status(*status);
      out.push_back(Draft::make(node, std::move(upserted)));
    }
  } else if (tool == "CreatePlan" || tool == "AskQuestion") {
    out.push_back(status_draft(node, event::State::Working, std::nullopt));
  }
}

std::vector<Draft> stop_drafts(const std::string& node, std::string_view conversation,
                               bool aborted) {
  // The order is fixed: "Turn stopped", then the task list, then "Plan mode", and the Idle status
  // always last.
  std::vector<Draft> out;
  if (aborted) out.push_back(activity_draft(node, "Turn stopped"));
  if (auto chat = cli_chat_of(conversation)) {
    if (!chat->tasks.empty()) out.push_back(Draft::make(node, event::TasksUpdated{chat->tasks}));
    if (chat->mode == "plan") out.push_back(activity_draft(node, "Plan mode"));
  } else if (!text::env_set("CURSOR_INVOKED_AS")) {
    if (auto home = paths::home_dir()) {
      auto state = app_chat(app_store(*home), conversation);
      if (state && !state->tasks.empty())
        out.push_back(Draft::make(node, event::TasksUpdated{std::move(state->tasks)}));
    }
  }
  event::Status idle;
  idle.state = event::State::Idle;
  idle.title = title_of(conversation);
  out.push_back(Draft::make(node, std::move(idle)));
  return out;
}

}  // namespace cursor

std::expected<Translation, std::string> Cursor::translate(const json::Value& payload,
                                                          bool capture_bodies) const {
  using namespace cursor;
  // session_id is the fallback; a payload with neither is rejected rather than written.
  auto conversation_id = json_at(payload, {"conversation_id"});
  if (!conversation_id) conversation_id = json_at(payload, {"session_id"});
  if (!conversation_id) return std::unexpected(std::string("payload has no conversation_id"));
  std::string_view conversation = *conversation_id;
  std::string_view hook = json_at(payload, {"hook_event_name"}).value_or("");

  // A chat that runs as a subagent writes into its root chat's log. Its
  // first hooks come before the store knows its parent.
  std::optional<SubagentPlace> place;
  if (text::env_set("CURSOR_INVOKED_AS") && hook != "beforeSubmitPrompt" && hook != "sessionStart")
    place = cli_place(conversation);
  // The cloud link is consulted only when the CLI store gave no place.
  if (!place) place = cloud_place(conversation, hook, payload);

  std::string node = place ? place->node : node_id(conversation, std::nullopt);
  // A placed chat writes to its root chat's log, so the file key uses the root id while the node
  // stays the subagent's.
  const std::string_view key = place ? std::string_view(place->root) : conversation;
  // The file key is set before any early return, so a hook that records nothing still names its
  // log.
  Translation out{paths::file_key(agents::cursor.provider, key), {}};
  // Hooks that run inside a tool call of another chat record nothing.
  if (json_at(payload, {"parent_tool_call_id"})) return out;

  std::vector<Draft>& drafts = out.drafts;
  // This is emitted on every preToolUse of a CLI-placed chat and always comes before that tool's
  // own drafts.
  if (place && place->from_cli && hook == "preToolUse") {
    // The subagent node may not exist yet in the root chat's log.
    event::AgentSpawned spawned;
    spawned.agent_type = place->type_name;
    spawned.call_id = place->tool_call_id;
    drafts.push_back(Draft::make(place->node, std::move(spawned)).with_parent(place->parent));
  }

  auto field = [&](std::string_view key) { return text_of(payload, {key}); };

  if (hook == "sessionStart") {
    event::SessionStarted started;
    // The first workspace root is preferred, and "cwd" is the fallback.
    started.cwd = text_of(payload, {"workspace_roots", "0"});
    if (!started.cwd) started.cwd = field("cwd");
    if (json_bool_at(payload, {"is_background_agent"}) == true) started.source = "background";
    started.title = title_of(conversation);
    started.transcript_path = field("transcript_path");
    drafts.push_back(Draft::make(node, std::move(started)));
  } else if (hook == "sessionEnd") {
    auto reason = json_at(payload, {"reason"});
    // An error ending adds a Failed status first, and a completed ending runs the stop sequence
    // first. SessionEnded with the raw reason is always added last.
    if (reason == "error") {
      auto message = cut(json_at(payload, {"error_message"}), 200);
      drafts.push_back(
          status_draft(node, event::State::Failed, message.value_or("Ended with an error")));
    }
    if (reason == "completed") {
      for (Draft& d : stop_drafts(node, conversation, false)) drafts.push_back(std::move(d));
    }
    drafts.push_back(Draft::make(node, event::SessionEnded{field("reason")}));
  } else if (hook == "stop") {
    // Only a status of "aborted" adds the "Turn stopped" activity.
    for (Draft& d : stop_drafts(node, conversation, json_at(payload, {"status"}) == "aborted"))
      drafts.push_back(std::move(d));
  } else if (hook == "beforeSubmitPrompt") {
    event::Status working;
    working.state = event::State::Working;
    working.title = title_of(conversation);
    drafts.push_back(Draft::make(node, std::move(working)));
    if (json_at(payload, {"composer_mode"}) == "plan") drafts.push_back(activity_draft(node, "Plan mode"));
  } else if (hook == "afterAgentResponse") {
    auto reply = json_at(payload, {"text"});
    // Only a reply whose end is a question mark becomes InputRequired with turn_end set. Without
    // capture_bodies, the summary is a fixed phrase instead of the reply's last line.
    if (is_question(reply)) {
      event::Status asking;
      asking.state = event::State::InputRequired;
      asking.turn_end = true;
      asking.summary = capture_bodies
                           ? fmt::format("Asks: {}", event::truncate_chars(last_line(*reply), 200))
                           : std::string("Asks you a question");
      drafts.push_back(Draft::make(node, std::move(asking)));
    }
  } else if (hook == "preToolUse") {
    pre_tool_use(payload, node, drafts);
  } else if (hook == "postToolUse") {
    post_tool_use(payload, node, drafts);
  } else if (hook == "postToolUseFailure") {
    // A failed shell command gives a shell draft with may_ask false under the same hashed label. A
    // failed Task gives a SpawnReturned whose outcome is failure_type, or "error" when that is
    // missing.
    if (json_at(payload, {"tool_name"}) == "Shell") {
      drafts.push_back(shell_draft(node, payload, false));
    } else if (auto call_id = json_at(payload, {"tool_use_id"}); call_id && is_task_tool(payload)) {
      event::SpawnReturned returned;
      returned.call_id = std::string(*call_id);
      returned.outcome = std::string(json_at(payload, {"failure_type"}).value_or("error"));
      drafts.push_back(Draft::make(node, std::move(returned)));
    }
  } else if (hook == "beforeShellExecution") {
    // Cloud agents run their commands without anyone to ask.
    if (unsandboxed(payload) && !in_cloud()) {
      // WontAsk records nothing. WillAsk sets the node waiting with a fixed summary. MayAsk leaves
      // the decision to the hashed shell activity with may_ask set.
      switch (approval_guess(payload, true)) {
        case ApprovalGuess::WontAsk: break;
        case ApprovalGuess::WillAsk:
          drafts.push_back(status_draft(node, event::State::InputRequired,
                                        "Waiting for your approval to run a command"));
          break;
        case ApprovalGuess::MayAsk: drafts.push_back(shell_draft(node, payload, true)); break;
      }
    }
  } else if (hook == "afterShellExecution") {
    // Any guess other than WontAsk is followed, after the run, by a may_ask false draft with the
    // same label as the one written before.
    if (unsandboxed(payload) && !in_cloud() &&
        approval_guess(payload, false) != ApprovalGuess::WontAsk)
      drafts.push_back(shell_draft(node, payload, false));
  } else if (hook == "subagentStart") {
    auto subagent = json_at(payload, {"subagent_id"});
    // A start without subagent_id is an error, while a stop without one is skipped silently.
    if (!subagent) return std::unexpected(std::string("subagentStart has no subagent_id"));
    drafts.push_back(subagent_started(payload, conversation, node, capture_bodies, *subagent));
  } else if (hook == "subagentStop") {
    if (auto subagent = json_at(payload, {"subagent_id"})) {
      event::AgentFinished finished;
      finished.status = outcome_of(json_at(payload, {"status"}));
      if (capture_bodies) finished.summary = cut(json_at(payload, {"summary"}), 2000);
      // Builds the same node id as subagent_started, so the finish reaches the spawned child.
      drafts.push_back(Draft::make(node_id(conversation, first_line(*subagent)), std::move(finished)));
    }
  } else {
    // Every hook name not matched above is still recorded, through unknown_hook.
    drafts.push_back(unknown_hook(node, hook, payload));
  }
  return out;
}

}  // namespace adapter
