#include "graph/reopen.hpp"

#include <string>

namespace resume {

namespace {

/// The plan of `agent` for the session node `node`, when it has a working folder.
std::optional<Resume> plan_for(const agents::Agent& agent, const reducer::Node& node) {
  if (node.kind != reducer::NodeKind::Session || !node.cwd || node.cwd->empty())
    return std::nullopt;
  auto id = node_session_id(node.id, std::string(agent.provider) + ":");
  if (!id) return std::nullopt;
  return reopen(agent.resumer, *id, *node.cwd, !node.ended_at.has_value(),
                node.state == event::State::Working);
}

}  // namespace

std::optional<Resume> resume(const reducer::Node& node) {
  const agents::Agent* agent = agents::find(node.provider);
  // Cursor's chats reopen only in its command-line agent: cursor_cli.
  if (agent == nullptr || !agent->resumer.any_session) return std::nullopt;
  return plan_for(*agent, node);
}

std::optional<Resume> cursor_cli(const reducer::Node& node) {
  return plan_for(agents::cursor, node);
}

}  // namespace resume
