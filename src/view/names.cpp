/*
 * Keeps session titles and Cursor chat states for the viewer, read from files that the agents
 * themselves write. watch goes through the whole event list to learn which Codex and Cursor
 * sessions started, which Claude Code sessions are open and with which transcript, and which
 * Cursor chats had the latest events. refresh calls watch only when the list's length differs from
 * seen. It then reads each source only when its size or modification time differs from the one
 * recorded. put_title and put_chat_state report whether a map really changed, so refresh returns
 * true only for a difference the page would show.
 */
#include "view/names.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "core/agents.hpp"
#include "core/event.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "hook/adapter/claude_code.hpp"
#include "hook/adapter/codex.hpp"

namespace view::names {

namespace fs = std::filesystem;

namespace {

/// Whether `node` is a session of `agent`'s, not what runs inside one.
bool top_level(std::string_view node, const agents::Agent& agent) {
  // A node that contains a '/' lies inside a session, so only the session's own node passes.
  return agents::id_in(agent, node) && node.find('/') == std::string_view::npos;
}

/// The id after "{provider}:" of `node`, a node id of `agent`'s.
std::string_view id_of(std::string_view node, const agents::Agent& agent) {
  // Skips the provider name and the colon after it: for provider "codex" and node "codex:abc" the
  // id is "abc".
  return node.substr(agent.provider.size() + 1);
}

std::optional<std::uintmax_t> size_of(const fs::path& path) {
  // A path holding a NUL is answered with none before the filesystem call ever sees it.
  if (store::has_nul(path)) return std::nullopt;  // a logged path that names no file
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // Any error, such as a missing file or a denied permission, gives none, which refresh takes as
  // nothing to read this time.
  if (ec) return std::nullopt;
  return size;
}

Stamp modified(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

/// The later modification time of a store and of its write-ahead log (the
/// store's name with `wal_extension`), over those that exist.
Stamp store_time(const fs::path& store, std::string_view wal_extension) {
  fs::path wal = store;
  wal.replace_extension(wal_extension);
  Stamp a = modified(store), b = modified(wal);
  // When only one of the two files exists its time stands alone; with neither, the result is none.
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

}  // namespace

void put_title(bool& changed, std::map<std::string, std::string>& titles, const std::string& node,
               std::string title) {
  auto it = titles.find(node);
  // An equal title leaves changed untouched, so rereading the same title counts as no change.
  if (it != titles.end() && it->second == title) return;
  titles.insert_or_assign(node, std::move(title));
  changed = true;
}

bool put_chat_state(std::map<std::string, adapter::cursor::ChatState>& states,
                    const std::string& node, std::optional<adapter::cursor::ChatState> state) {
  // No state removes the entry, and that is a change only if an entry was there.
  if (!state) return states.erase(node) > 0;
  auto it = states.find(node);
  if (it != states.end() && it->second == *state) return false;
  states.insert_or_assign(node, std::move(*state));
  return true;
}

timeline::CursorChat cursor_chat(const adapter::cursor::ChatState& state) {
  using timeline::Ask;
  timeline::CursorChat chat{state.tasks, state.plan_pending, state.from_app, Ask::None};
  if (state.pending)
    chat.asks = *state.pending == adapter::cursor::Pending::Question ? Ask::Question
                                                                      : Ask::Approval;
  return chat;
}

void Names::watch(std::span<const timeline::Timed> events) {
  std::set<std::string> codex, cursor;
  std::map<std::string, std::size_t> last_position;  // Cursor chat -> its last event
  std::map<std::string, std::optional<std::string>> noted;  // Claude Code session -> transcript
  for (std::size_t position = 0; position < events.size(); ++position) {
    // Entries without a parsed event are skipped, but positions still count them, so recency
    // follows list order.
    if (!events[position].event) continue;
    const event::Envelope& e = *events[position].event;
    if (top_level(e.node, agents::codex)) {
      if (e.type == "session.started") codex.insert(e.node);
    } else if (top_level(e.node, agents::cursor)) {
      if (e.type == "session.started") cursor.insert(e.node);
      // Every event of a chat moves its position, not just its start, so recency follows its
      // latest activity.
      last_position[e.node] = position;
    } else if (top_level(e.node, agents::claude_code)) {
      if (e.type == "session.ended") {
        // An ended session leaves noted, so its transcript stops being watched; a later start puts
        // it back.
        noted.erase(e.node);
      } else if (e.type == "session.started") {
        auto payload = event::Payload::parse(e.type, e.data);
        if (const auto* start = payload.get<event::SessionStarted>())
          noted[e.node] = start->transcript_path;
      }
    }
  }

  // Drops the transcripts of sessions that ended, have no path, or now name another file; the rest
  // keep their recorded size, so an unchanged transcript isn't read again.
  std::erase_if(transcripts, [&](const auto& entry) {
    auto it = noted.find(entry.first);
    return it == noted.end() || !it->second || fs::path(*it->second) != entry.second.path;
  });
  for (const auto& [node, path] : noted)
    if (path && !transcripts.contains(node)) transcripts.emplace(node, Sized{*path, std::nullopt});

  // The sets are built from the whole list, so a changed count means sessions were added; the
  // index is recreated with no size so it is read again for them.
  if (codex.size() != codex_sessions.size()) {
    codex_index.reset();
    if (auto home = adapter::codex::codex_home())
      codex_index = Sized{*home / "session_index.jsonl", std::nullopt};
    codex_sessions.assign(codex.begin(), codex.end());
  }
  if (cursor.size() != cursor_sessions.size()) {
    // A new chat may be one the app store already held: read it again.
    if (app_store) app_store->modified.reset();
    cursor_sessions.assign(cursor.begin(), cursor.end());
  }

  std::vector<std::pair<std::size_t, std::string>> by_recency;
  for (auto& [node, position] : last_position) by_recency.emplace_back(position, node);
  // Sorting the pairs in descending order puts the latest position first, and each position
  // belongs to one node only.
  std::sort(by_recency.begin(), by_recency.end(), std::greater<>());
  recent_chats.clear();
  for (std::size_t i = 0; i < by_recency.size() && i < recent_limit; ++i)
    recent_chats.push_back(std::move(by_recency[i].second));
  // Recording the length lets refresh skip watch until the list's length changes.
  seen = events.size();
}

bool Names::refresh(std::span<const timeline::Timed> events) {
  bool changed = false;
  if (events.size() != seen) watch(events);

  // Codex's thread names, from the end of its session index.
  if (!codex_sessions.empty() && codex_index) {
    auto size = size_of(codex_index->path);
    // A size of none never equals a real size, so the first pass reads the index, and only its
    // last index_tail bytes.
    if (size && size != codex_index->size) {
      codex_index->size = size;
      if (auto text = store::read_tail(codex_index->path, index_tail))
        for (const std::string& node : codex_sessions)
          if (auto title = adapter::codex::title_in(*text, id_of(node, agents::codex)))
            put_title(changed, titles, node, std::move(*title));
    }
  }

  // Cursor: the command-line agent's chats, then the app's store.
  auto home = paths::home_dir();
  if (!cursor_sessions.empty() && home) {
    const fs::path chats = adapter::cursor::cli_chats(*home);
    std::map<std::string, Stamped> found;
    for (const std::string& node : cursor_sessions) {
      // A chat already found keeps its recorded meta time and isn't looked for on disk again.
      if (auto known = cli_chats.find(node); known != cli_chats.end()) {
        found.insert(*known);
        continue;
      }
      auto dir = adapter::cursor::cli_chat_dir(chats, id_of(node, agents::cursor));
      std::error_code ec;
      if (dir && fs::exists(*dir / "meta.json", ec))
        found.emplace(node, Stamped{*dir / "meta.json", std::nullopt});
    }
    for (auto& [node, meta] : found) {
      Stamp time = modified(meta.path);
      // An unreadable or unchanged meta.json keeps the title that is already known.
      if (!time || time == meta.modified) continue;
      meta.modified = time;
      if (auto title = adapter::cursor::cli_title(chats, id_of(node, agents::cursor)))
        put_title(changed, titles, node, std::move(*title));
    }
    // found holds only current Cursor sessions, so replacing the map drops any other chat.
    cli_chats = std::move(found);

    if (!app_store) app_store = Stamped{adapter::cursor::app_store(*home), std::nullopt};
    // An empty path means no app store was located: time stays none and nothing is read.
    Stamp time = app_store->path.empty() ? Stamp() : store_time(app_store->path, "vscdb-wal");
    if (time && time != app_store->modified) {
      app_store->modified = time;
      // A store that can't be read (locked, damaged) says nothing of its
      // chats: their states stay as they were.
      if (auto app_titles = adapter::cursor::app_titles(app_store->path, std::nullopt)) {
        for (const std::string& node : cursor_sessions) {
          // Command-line chats take their titles from meta.json, so the app's title is never used
          // for them.
          if (cli_chats.contains(node)) continue;
          auto title = app_titles->find(std::string(id_of(node, agents::cursor)));
          if (title != app_titles->end()) put_title(changed, titles, node, title->second);
        }
        for (const std::string& node : recent_chats)
          if (!cli_chats.contains(node) &&
              put_chat_state(chat_states, node,
                             adapter::cursor::app_chat(app_store->path, id_of(node, agents::cursor))))
            changed = true;
      }
    }

    std::map<std::string, Stamp> stamps;
    for (const std::string& node : recent_chats) {
      auto chat = cli_chats.find(node);
      if (chat == cli_chats.end()) continue;
      // The chat's store.db lies in the same folder as its meta.json.
      const fs::path store = chat->second.path.parent_path() / "store.db";
      Stamp time = store_time(store, "db-wal");
      stamps.emplace(node, time);
      auto old = cli_stamps.find(node);
      // A store with no time, or the same time as last read, is skipped; stamps still records it
      // for the next comparison.
      if (!time || (old != cli_stamps.end() && old->second == time)) continue;
      std::optional<adapter::cursor::ChatState> state;
      if (auto read = adapter::cursor::cli_chat(chats, id_of(node, agents::cursor))) {
        // A command-line chat carries only its tasks: no pending plan, not from the app, and
        // nothing asked.
        state = adapter::cursor::ChatState{std::move(read->tasks), false, false, std::nullopt};
      } else if (std::error_code ec; fs::exists(store, ec) || ec) {
        continue;  // there but unreadable (locked, damaged): keep what was known
      }
      if (put_chat_state(chat_states, node, std::move(state))) changed = true;
    }
    cli_stamps = std::move(stamps);
  }

  // Only the recent chats keep their states.
  if (std::erase_if(chat_states, [&](const auto& entry) {
        // States of chats that fell out of recent_chats are removed, and that counts as a change.
        return std::find(recent_chats.begin(), recent_chats.end(), entry.first) ==
               recent_chats.end();
      }) > 0)
    changed = true;

  // Claude Code's custom titles, from the open sessions' transcripts.
  for (auto& [node, transcript] : transcripts) {
    auto size = size_of(transcript.path);
    // A transcript whose size can't be read or hasn't changed keeps its known title.
    if (!size || size == transcript.size) continue;
    transcript.size = size;
    if (auto title = adapter::claude_code::title_of(transcript.path, store::disk()))
      put_title(changed, titles, node, std::move(*title));
  }
  return changed;
}

}  // namespace view::names
