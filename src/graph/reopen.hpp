// Which sessions of the graph can be reopened in their agent, and how.
//
// The names are those of reopening (resume::, hook/resume.hpp), but choosing
// among the graph's nodes needs the graph, which sits above the hook path:
// so this part lives here.
#pragma once

#include <optional>

#include "graph/reducer.hpp"
#include "hook/resume.hpp"

namespace resume {

/// The command that resumes a session node of an agent that reopens any of
/// its sessions (Claude Code, Codex; a fork while it hasn't ended); none for
/// other nodes, or without a working folder.
std::optional<Resume> resume(const reducer::Node& node);

/// The command that resumes a chat of Cursor's command-line agent; none
/// unless the node is a session with a working folder that isn't working.
std::optional<Resume> cursor_cli(const reducer::Node& node);

}  // namespace resume
