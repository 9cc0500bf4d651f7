// How a recorded session is reopened in its agent: the agents' own commands
// for resuming (or forking) a session, and the links of the desktop apps that
// reopen a session there.
//
// Everything here is a pure function of its input: nothing is trimmed, read
// or reported, and an id or link that doesn't fit gives none. Which nodes of
// the graph can be reopened is graph/reopen.hpp's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents.hpp"

namespace resume {

/// How a session is reopened: a program to run in a folder, or an app link.
struct Resume {
  std::vector<std::string> args;  // the program's arguments, in order
  std::string cwd;                // the folder to run it in
  std::optional<std::string> link;  // an app link to open instead; left absent here
  std::string label;              // "Claude Code", "Codex" or "Cursor CLI"
  std::string program;            // "claude", "codex" or "agent", found on PATH
  bool fork = false;              // the session hasn't ended: start a fork of it

  bool operator==(const Resume&) const = default;
};

/// The command that reopens the session `session_id` in the folder `cwd` as
/// `how` says: a fork while the session is `running`. None while it is
/// `working` when `how` doesn't fork, or when the agent can't reopen one.
std::optional<Resume> reopen(const agents::Resumer& how, std::string_view session_id,
                             const std::string& cwd, bool running, bool working);

/// "claude://code/continue?session={id}" for an id of "local_" and 1 to 64
/// ASCII letters, digits or "-"; none otherwise.
std::optional<std::string> claude_app_link(std::string_view session_id);

/// "codex://threads/{id}" for an id of 1 to 128 ASCII letters, digits, "_"
/// or "-"; none otherwise.
std::optional<std::string> codex_app_link(std::string_view thread_id);

/// "the Claude app" or "the ChatGPT app" for one of their session links with
/// a valid id; none for any other text.
std::optional<std::string_view> app_of_link(std::string_view link);

/// The session id after `prefix` in a node id: 1 to 128 ASCII letters,
/// digits, "_" or "-", the first a letter or digit; none otherwise (so never
/// for a subagent's node id).
std::optional<std::string_view> node_session_id(std::string_view node_id, std::string_view prefix);

}  // namespace resume
