// The pieces the diagnostics' checks are made of, for their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/store.hpp"
#include "setup/diagnostics.hpp"

namespace diagnostics {

/// How long a git run may take.
inline constexpr std::chrono::seconds git_deadline{15};

/// The trimmed output of `git -C folder ARGS` when it exits with 0 within
/// git_deadline and prints UTF-8; none otherwise.
std::optional<std::string> git(const std::filesystem::path& folder,
                               const std::vector<std::string>& args);

/// The commit `git ls-remote origin REF` names first, or none.
std::optional<std::string> remote_head(const std::filesystem::path& folder, std::string_view ref);

/// The nearest folder from `folder` upwards holding a `.git`, or none.
std::optional<std::filesystem::path> repo_root(const std::filesystem::path& folder);

/// The JSON of a hooks or settings file; none when it is missing or isn't
/// UTF-8, none with a `file-refused` finding when something else is in its
/// place or it is too large, and none with a `hooks-file-invalid` finding
/// when it isn't JSON.
std::optional<json::Value> read_hooks_file(const std::filesystem::path& file,
                                           std::string_view label,
                                           std::vector<Finding>& findings);

/// Every text value of a "command" member in `value`, in document order.
std::vector<std::string> hook_commands(const json::Value& value);

/// The hook commands that are the program's own, sorted by bytes.
std::vector<std::string> our_commands(const json::Value& value);

/// Adds an error when the first of the hooks holding `marker` whose program
/// is gone names it.
void check_hook_program(std::string_view label, const json::Value& value,
                        std::string_view marker, std::vector<Finding>& findings);

/// Adds an error for the first command holding "//" or "/*" (which Cursor
/// reads as a comment); true when there is none.
bool check_hook_comments(const std::filesystem::path& file, const json::Value& value,
                         std::vector<Finding>& findings);

/// The warning that `file` holds an older program's cloud hooks.
Finding check_outdated_cloud_hooks(const std::filesystem::path& file);

/// Whether Codex's configuration `config` trusts every one of the program's
/// handlers in `hooks` (the hooks file at `key_path`) with its current
/// digest; the editor's error when the configuration can't be read.
std::expected<bool, std::string> codex_trusted(std::string_view config, std::string_view key_path,
                                               const json::Value& hooks);

/// The session logs of a folder of logs.
struct SessionFiles {
  // Each one's modification time (a link's, its log's) and name.
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> logs;
  // The logs its permissions (or the folder's) keep from being read, by path, with the error.
  std::vector<std::pair<std::filesystem::path, store::Error>> unreadable;
};

/// The session logs of `folder`, the ones the readers read: regular files,
/// links followed (none when it isn't there); the error when it can't be listed.
std::expected<SessionFiles, store::Error> session_files(const std::filesystem::path& folder);

/// "just now", "{}m ago", "{}h ago" or "{}d ago" for an age in seconds.
std::string age_text(std::int64_t seconds);

/// A version's first three numbers ("." and "-" separate them; 0 for a
/// part that isn't a number).
std::vector<std::uint64_t> version_parts(std::string_view version);

/// Whether `published` is a later version than `ours`.
bool newer(std::string_view published, std::string_view ours);

/// The site as people name it: without its scheme.
std::string site_name(std::string_view site);

/// `path` made absolute against the current folder and resolved as far as
/// it exists, as Codex's trust entries name a hooks file.
std::filesystem::path trust_path(const std::filesystem::path& path);

/// The credentials among `tokens` that are hidden wherever they stand: those
/// of secret::word_sized characters or more. A shorter one is no token of the
/// site's: its copies stay, and only token-shaped words are hidden.
std::vector<std::string_view> hidden_tokens(std::span<const std::string> tokens);

/// The last 20 non-blank lines of a log text, joined with "\n"; empty when
/// none.
std::string log_end(std::string_view text);

}  // namespace diagnostics
