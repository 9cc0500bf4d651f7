// How a recorded session is reopened in its agent: the agents' own commands
// for resuming (or forking) a session, and the links of the desktop apps that
// reopen a session there.
//
// Everything here is a pure function of its input: nothing is trimmed, read
// or reported, and a node, id or link that doesn't fit gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reducer.hpp"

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

/// The command that resumes a Claude Code or Codex session node (a fork
/// while it hasn't ended); none for other nodes, or without a working folder.
std::optional<Resume> resume(const reducer::Node& node);

/// The command that resumes a chat of Cursor's command-line agent; none
/// unless the node is a session with a working folder that isn't working.
std::optional<Resume> cursor_cli(const reducer::Node& node);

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
