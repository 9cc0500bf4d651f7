// `kestrune diagnostics`: the checks of what recording and sharing need,
// where the program runs (a computer, or a coding agent's cloud machine),
// their report as text and JSON, the catalogue of problems and fixes that
// the report points to, and the report a cloud sends to the user's account.
//
// The checks never fail as a whole: whatever they meet becomes a finding or
// is passed over. They change nothing but a probe file in the data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_command.hpp"
#include "json.hpp"

namespace diagnostics {

/// How bad a finding is, least first.
enum class Level : std::uint8_t { Ok, Info, Warn, Error };

/// "ok", "info", "warn" or "error".
std::string_view level_name(Level level);
/// "✓", "•", "!" or "✗".
std::string_view level_mark(Level level);

/// One check's outcome: a sentence without a final full stop, the catalogue
/// entry that says how to fix it, and more about it.
struct Finding {
  Level level = Level::Ok;
  std::string what;
  std::optional<std::string> issue;
  std::optional<std::string> detail;

  bool operator==(const Finding&) const = default;
};

/// One run's findings and where it ran.
struct Report {
  std::string version;
  std::optional<std::string> cloud;
  std::string platform;
  std::string site;  // without trailing "/"
  std::string at;    // RFC 3339, whole seconds
  std::vector<Finding> findings;
  std::map<std::string, std::string> logs;  // a cloud log's name to its redacted end

  /// The text report, ending with a newline.
  std::string text() const;
  /// The catalogue ids of the error findings, sorted by bytes, each once.
  std::vector<std::string> errors() const;
  /// The JSON form: members in order, absent values left out.
  json::Value to_json() const;
};

/// What one run checks.
struct Options {
  std::string site;              // the sharing site's base URL
  std::filesystem::path dir;     // the folder the project is looked for from
  bool starting = false;         // made as watch-remote starts in a cloud
};

/// Runs every check in order; never fails.
Report run(const Options& options);

// ---- The troubleshooting catalogue -------------------------------------------

/// One problem the checks can name, and how to fix it.
struct Issue {
  std::string id, title, problem, fix;
  std::vector<std::pair<std::string, std::string>> clouds;  // a cloud's name to its own fix
};

/// Reads a catalogue document; fails on a missing or repeated member.
std::expected<std::vector<Issue>, std::string> read_catalogue(std::string_view text);

/// The entries of the compiled-in document `text`; a document that doesn't
/// read ends the process.
std::vector<Issue> built_in_catalogue(std::string_view text);

/// The catalogue compiled into the program, read on first use (from any
/// thread); a document that doesn't read ends the process.
const std::vector<Issue>& catalogue();

/// The entry with id `id`, or nullptr.
const Issue* find_issue(std::string_view id);

// ---- The checks' pieces ------------------------------------------------------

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

/// The JSON of a hooks or settings file; none when it can't be read, and
/// none with a `hooks-file-invalid` finding when it isn't JSON.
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

/// The session logs of `folder`: each one's modification time and name.
std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> session_files(
    const std::filesystem::path& folder);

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

/// The last 20 non-blank lines of a log text, joined with "\n"; empty when
/// none.
std::string log_end(std::string_view text);

// ---- Sending -----------------------------------------------------------------

/// `text` with $KESTRUNE_TOKEN's value and token-shaped words hidden.
std::string redact(std::string_view text);

/// Sends `report` to the site under $KESTRUNE_TOKEN's login.
std::expected<void, std::string> send(std::string_view site, const Report& report);

/// In an agent's cloud: makes a report (with a `sharing-stopped` error when
/// `failure` is given) and sends it; a failed send is printed on stderr.
/// Does nothing elsewhere.
void report_from_cloud(std::string_view site, const std::optional<std::string>& failure);

/// Runs the sharing loop `loop` and gives its result; in an agent's cloud,
/// first sends a report, and after the loop ends one with its error (or
/// "watch-remote stopped (its log says why)" when it ended without one).
std::expected<void, std::string> share_with_reports(
    std::string_view site, const std::function<std::expected<void, std::string>()>& loop);

/// The `diagnostics` command.
cli::Outcome command(const cli::Diagnostics& options);

}  // namespace diagnostics
