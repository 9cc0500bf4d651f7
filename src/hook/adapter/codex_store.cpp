// Readers of Codex's own files (the session index and the rollouts) and of a
// Codex session's own log. They only read, never fail, and read bounded
// amounts: file tails, one first line, and the rollouts of 7 day folders.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/event.hpp"
#include "core/agents.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "hook/adapter/codex_internal.hpp"

namespace adapter::codex {

namespace fs = std::filesystem;

// ---- Text helpers -----------------------------------------------------------

std::vector<std::string_view> lines_with(std::string_view text, std::string_view needle) {
  // With an empty needle every line matches, so the plain split is returned. Otherwise each hit is
  // widened to its whole line and the search goes on past that line's newline, so a line with
  // several hits is listed once. Example: searching "ab" in "ab\ncab\nx" finds "ab", then "cab",
  // then stops.
  if (needle.empty()) return text::lines(text);
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from < text.size()) {
    // memmem is much faster than a per-line find on rollouts of 512 KiB.
    const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (hit == nullptr) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    // A hit at offset 0 has no character before it, and at - 1 would wrap, so such a line starts
    // at 0.
    std::size_t newline = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Lines ending in CRLF come back without the carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // After the last line, end is text.size(), so from passes the size and the loop ends.
    from = end + 1;
  }
  return out;
}

bool valid_id(std::string_view id) {
  // The length is checked first, so the character test runs on at most 128 characters. The
  // explicit ASCII ranges keep bytes of other encodings out.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// ---- Codex's home and the session index --------------------------------------

std::optional<fs::path> codex_home() {
  // An empty CODEX_HOME counts as unset and falls through to the home folder.
  if (const char* value = std::getenv("CODEX_HOME"); value != nullptr && *value != '\0')
    return fs::path(value);
  if (auto home = paths::home_dir()) return *home / agents::codex.folder;
  return std::nullopt;
}

std::optional<std::string> title_in(std::string_view index_text, std::string_view id) {
  // These lines hold the id's text anywhere, even inside a name. The exact "id" check below drops
  // those that only mention it.
  std::vector<std::string_view> candidates = lines_with(index_text, id);
  // The walk goes backwards, so the newest line for the id is the one checked first.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    auto record = json::parse(*it);
    if (!record) continue;
    const json::Value* line_id = json::member(*record, "id");
    const std::string* text = line_id ? json::string_at(*line_id) : nullptr;
    if (text == nullptr || *text != id) continue;
    // The newest line for the id decides, even when it clears the name.
    auto name = json_at(*record, {"thread_name"});
    if (!name) return std::nullopt;
    std::string_view trimmed = text::trim(*name);
    if (trimmed.empty()) return std::nullopt;
    return event::truncate_chars(trimmed, 200);
  }
  return std::nullopt;
}

std::optional<std::string> title_of(std::string_view id) {
  auto home = codex_home();
  if (!home) return std::nullopt;
  // Only the last 256 KiB is read, so a thread whose lines all lie before that gives none.
  auto text = store::read_tail(*home / "session_index.jsonl", index_tail);
  if (!text) return std::nullopt;
  return title_in(*text, id);
}

// ---- Rollouts -----------------------------------------------------------------

std::optional<json::Value> session_meta(const fs::path& rollout) {
  // A FIFO or a device in a rollout's place is refused without blocking.
  auto file = store::File::open(rollout);
  if (!file) return std::nullopt;

  std::string line;
  char buffer[65536];
  // Reads 64 KiB at a time until a newline, the end of the file or 1 MiB. Only the bytes up to and
  // including the first newline are kept.
  while (line.size() < first_line_limit) {
    std::size_t want = std::min(sizeof buffer, first_line_limit - line.size());
    ssize_t n = read(file->fd(), buffer, want);
    if (n < 0) {
      // A read cut short by a signal is retried. Any other error gives none.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // At the end of the file, a first line without a newline is still parsed.
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      line.append(chunk.substr(0, newline + 1));
      break;
    }
    line.append(chunk);
  }
  // The UTF-8 check comes before parsing.
  if (!json::valid_utf8(line)) return std::nullopt;
  auto record = json::parse(line);
  if (!record) return std::nullopt;
  const json::Value* type = json::member(*record, "type");
  const std::string* type_text = type ? json::string_at(*type) : nullptr;
  if (type_text == nullptr || *type_text != "session_meta") return std::nullopt;
  const json::Value* payload = json::member(*record, "payload");
  // A session_meta line without a payload gives JSON null rather than none, so it stays apart from
  // lines of other types.
  return payload ? *payload : json::Value(nullptr);
}

std::vector<fs::path> dir_entries(const fs::path& folder) {
  std::vector<fs::path> out = paths::list_dir(folder);
  // Sorting by the full path's bytes in descending order puts the largest name first for numeric
  // names of equal width, such as "12" before "09".
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  return out;
}

std::vector<fs::path> rollout_files(const fs::path& root) {
  std::vector<fs::path> out;
  int budget = day_folder_budget;
  for (const fs::path& year : dir_entries(root)) {
    // Files and other non-folders at each level are skipped and cost no budget.
    if (!store::folder_at(year)) continue;
    for (const fs::path& month : dir_entries(year)) {
      if (!store::folder_at(month)) continue;
      for (const fs::path& day : dir_entries(month)) {
        if (!store::folder_at(day)) continue;
        // The budget is checked before a day is listed, so the eighth day folder found ends the
        // walk unlisted and exactly 7 are read.
        if (budget == 0) return out;
        --budget;
        for (const fs::path& entry : dir_entries(day)) {
          const std::string name = entry.filename().native();
          if (json::valid_utf8(name) && name.starts_with("rollout-") && name.ends_with(".jsonl"))
            out.push_back(entry);
        }
      }
    }
  }
  return out;
}

std::optional<fs::path> sessions_root(std::string_view rollout) {
  fs::path p(rollout);
  for (int i = 0; i < 4; ++i) {
    // Each step needs a relative part to drop. "a/b/c" runs out at the fourth step and gives none,
    // while "r/y/m/d/f" gives "r".
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
  return p;
}

std::optional<std::string> rollout_tail(const fs::path& rollout) {
  return store::read_tail(rollout, rollout_tail_bytes);
}

std::optional<json::Value> turn_record(std::string_view text, std::string_view turn,
                                       std::string_view kind) {
  // Lines are narrowed cheaply by kind, then by the turn's text, before any parse. Only an exact
  // match on "type" or payload.type and on payload.turn_id counts, and the first such line in file
  // order wins.
  for (std::string_view line : lines_with(text, kind)) {
    if (line.find(turn) == std::string_view::npos) continue;
    auto record = json::parse(line);
    if (!record) continue;
    bool of_kind = json_at(*record, {"type"}) == kind || json_at(*record, {"payload", "type"}) == kind;
    if (of_kind && json_at(*record, {"payload", "turn_id"}) == turn) return std::move(*record);
  }
  return std::nullopt;
}

// ---- The own log --------------------------------------------------------------

std::optional<std::string> own_log(std::string_view session) {
  auto data = paths::data_dir();
  if (!data) return std::nullopt;
  // The log's name comes from file_key of Codex's provider and the session, under the data
  // folder's events folder.
  return store::read_tail(
      paths::events_dir(*data) /
          fmt::format("{}.jsonl", paths::file_key(agents::codex.provider, session)),
      own_log_tail);
}

std::vector<json::Value> events_in(std::string_view log_text,
                                   const std::function<bool(std::string_view)>& keep) {
  std::vector<json::Value> out;
  for (std::string_view line : text::lines(log_text)) {
    // Empty lines and lines that keep rejects are never parsed. Lines that fail to parse are
    // dropped silently.
    if (line.empty() || (keep && !keep(line))) continue;
    if (auto value = json::parse(line)) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<json::Value> own_events(std::string_view session) {
  auto text = own_log(session);
  // Without a readable log, the result is an empty list.
  return text ? events_in(*text) : std::vector<json::Value>{};
}

}  // namespace adapter::codex
