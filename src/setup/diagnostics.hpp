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

#include "core/json.hpp"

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

// ---- Sending -----------------------------------------------------------------

/// `text` with $KESTRUNE_TOKEN's value (trimmed) and token-shaped words hidden
/// by secret::hide.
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

/// What the `diagnostics` command was asked for.
struct Asked {
  std::string url;      // the sharing site
  bool json = false;    // the report as JSON
  bool report = false;  // also send it to the account (in an agent's cloud)
};

/// The `diagnostics` command: prints the report; its exit status.
int command(const Asked& options);

}  // namespace diagnostics
