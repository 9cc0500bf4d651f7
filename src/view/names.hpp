// What the agents' own stores say of the recorded sessions, as the web
// viewer keeps it for its graph: Codex thread names, Claude Code custom
// titles, Cursor chat names and the Cursor chats' own states (to-dos, plans
// and approvals), with which Cursor chats are the command-line agent's.
//
// Other programs' files are only read, and each one again only after its
// size or modification time changed; the event list is looked through again
// only when it grew. Whatever can't be read is left as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/timeline.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_store.hpp"

namespace view::names {

/// The most Cursor chats whose own states are read.
inline constexpr std::size_t recent_limit = 20;
/// Bytes read at most from the end of Codex's session index.
inline constexpr std::size_t index_tail = 262'144;

/// A modification time as last read; none compares unequal to every time.
using Stamp = std::optional<std::filesystem::file_time_type>;

/// A file and its byte size when last read (none: never read).
struct Sized {
  std::filesystem::path path;
  std::optional<std::uintmax_t> size;
};

/// A file and its modification time when last read (none: never read).
struct Stamped {
  std::filesystem::path path;
  Stamp modified;
};

/// The names state of the viewer; empty until the first refresh fills it.
struct Names {
  /// Looks through the whole event list again: which sessions have
  /// transcripts, Codex and Cursor sessions, the most recent Cursor chats.
  void watch(std::span<const timeline::Timed> events);

  /// Reads what changed in the agents' stores into the titles and chat
  /// states, looking through `events` first when it has grown; true when
  /// something the page shows changed.
  bool refresh(std::span<const timeline::Timed> events);

  std::size_t seen = 0;  // events at the last watch
  std::map<std::string, Sized> transcripts;  // open Claude Code session -> its transcript
  std::vector<std::string> codex_sessions;   // sorted
  std::optional<Sized> codex_index;          // Codex's session index
  std::vector<std::string> cursor_sessions;  // sorted
  std::map<std::string, Stamped> cli_chats;  // command-line chat -> its meta.json
  std::optional<Stamped> app_store;          // Cursor app's store, once looked for
  std::vector<std::string> recent_chats;     // most recent first, at most recent_limit
  std::map<std::string, adapter::cursor::ChatState> chat_states;  // node id -> chat's state
  std::map<std::string, Stamp> cli_stamps;   // recent command-line chat -> its store's time
  std::map<std::string, std::string> titles;  // node id -> title; only grows or changes
};

/// Maps `node` to `title` in `titles`, setting `changed` unless it already
/// did.
void put_title(bool& changed, std::map<std::string, std::string>& titles, const std::string& node,
               std::string title);

/// Puts `state` for `node` (none removes it); true when the map changed.
bool put_chat_state(std::map<std::string, adapter::cursor::ChatState>& states,
                    const std::string& node, std::optional<adapter::cursor::ChatState> state);

/// The overlay record of a chat state read by the Cursor adapter's store
/// readers.
timeline::CursorChat cursor_chat(const adapter::cursor::ChatState& state);

}  // namespace view::names
