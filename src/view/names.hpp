// What the agents' own stores say of the recorded sessions, as the web
// viewer keeps it for its graph: titles, Cursor chats' own states, and which
// Cursor chats are the command-line agent's.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "adapter/cursor.hpp"

namespace view::names {

/// A chat of Cursor's command-line agent.
struct CliChat {
  std::filesystem::path meta;  // its "meta.json"
  std::optional<std::filesystem::file_time_type> modified;  // at the last title read
};

/// The names state of the viewer; empty until the first refresh fills it.
struct Names {
  std::map<std::string, adapter::cursor::ChatState> chat_states;  // node id -> chat's state
  std::map<std::string, CliChat> cli_chats;  // node id -> command-line chat
  std::map<std::string, std::string> titles;  // node id -> title
};

}  // namespace view::names
