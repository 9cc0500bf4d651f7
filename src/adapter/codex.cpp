/*
 * Turns a Codex hook payload into a Translation keyed by file_key of the session id: session start
 * and end become drafts at "codex:{session}", and any other hook is passed to unknown_hook at the
 * agent's node.
 */
#include "adapter/codex.hpp"

#include <fmt/format.h>

#include "paths.hpp"

namespace adapter {

std::expected<Translation, std::string> Codex::translate(const json::Value& payload,
                                                         bool) const {
  auto session = json_at(payload, {"session_id"});
  if (!session) return std::unexpected(std::string("payload has no session_id"));
  Translation out{paths::file_key("codex", *session), {}};

  std::string session_node = fmt::format("codex:{}", *session);
  auto agent = json_at(payload, {"agent_id"});
  // An agent_id equal to the session id counts as the main thread. For example, session "s" with
  // agent "s" uses "codex:s", while agent "t" gives "codex:s/t".
  bool main_thread = !agent || *agent == *session;
  std::string this_node =
      main_thread ? session_node : fmt::format("codex:{}/{}", *session, *agent);
  std::string_view hook = json_at(payload, {"hook_event_name"}).value_or("");
  auto text = [&](std::string_view key) -> event::Text {
    if (auto v = json_at(payload, {key})) return std::string(*v);
    return std::nullopt;
  };

  if (hook == "SessionStart") {
    event::SessionStarted started;
    started.cwd = text("cwd");
    started.source = text("source");
    started.transcript_path = text("transcript_path");
    out.drafts.push_back(Draft::make(session_node, std::move(started)));
  } else if (hook == "SessionEnd") {
    out.drafts.push_back(Draft::make(session_node, event::SessionEnded{text("reason")}));
  } else {
    out.drafts.push_back(unknown_hook(this_node, hook, payload));
  }
  return out;
}

}  // namespace adapter
