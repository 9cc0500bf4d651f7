// The diagnostics report as text and JSON, the secrets hidden in the logs it
// carries, and sending it from a cloud.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/secret.hpp"
#include "core/site.hpp"
#include "core/text.hpp"
#include "setup/diagnostics.hpp"
#include "setup/diagnostics_internal.hpp"
#include "share/account.hpp"
#include "share/client.hpp"

namespace diagnostics {

namespace fs = std::filesystem;

namespace {

/// The lines of a detail or log: split at "\n", a final "\r" taken off,
/// no empty last line after a final "\n".
std::string_view plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Falls back to "." when the current folder can't be read, so the report still runs against some
// folder.
fs::path current_folder() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  return ec ? fs::path(".") : dir;
}

}  // namespace

// Each finding gets its line, its detail lines indented, and, when its issue id is known, a Fix
// for warnings and errors and a More link at any level; the log ends come next, then a one-line
// summary.
std::string Report::text() const {
  std::string out = fmt::format("Kestrune diagnostics: kestrune {}, {} ({})\n\n", version,
                                cloud ? fmt::format("in {}", *cloud) : "on this computer", platform);
  std::size_t errors = 0, warnings = 0;
  for (const Finding& f : findings) {
    errors += f.level == Level::Error;
    warnings += f.level == Level::Warn;
    out += fmt::format("  {} {}\n", level_mark(f.level), f.what);
    if (f.detail)
      for (std::string_view line : text::lines(*f.detail)) out += fmt::format("      {}\n", line);
    const Issue* issue = f.issue ? find_issue(*f.issue) : nullptr;
    if (!issue) continue;
    if (f.level == Level::Warn || f.level == Level::Error) {
      std::string_view fix = issue->fix;
      // A cloud-specific fix replaces the general one when its name equals the current cloud; if
      // several match, the last one wins, and with no cloud the general fix stays.
      for (const auto& [name, text] : issue->clouds)
        if (cloud && name == *cloud) fix = text;
      out += fmt::format("      Fix: {}\n", fix);
    }
    std::string_view base = site;
    while (base.ends_with('/')) base.remove_suffix(1);
    out += fmt::format("      More: {}/troubleshooting#{}\n", base, issue->id);
  }
  for (const auto& [name, log] : logs) {
    out += fmt::format("\nThe end of {}:\n", name);
    for (std::string_view line : text::lines(log)) out += fmt::format("  | {}\n", line);
  }
  out += '\n';
  // Findings of other levels count as neither errors nor warnings. For example, 1 error and 2
  // warnings give "1 problem and 2 warnings.", and no errors with 1 warning gives "No problems,
  // but 1 warning."
  if (errors > 0 && warnings > 0)
    out += fmt::format("{} problem{} and {} warning{}.", errors, plural(errors), warnings,
                       plural(warnings));
  else if (errors > 0)
    out += fmt::format("{} problem{}.", errors, plural(errors));
  else if (warnings > 0)
    out += fmt::format("No problems, but {} warning{}.", warnings, plural(warnings));
  else
    out += "Everything Kestrune needs is in place.";
  out += '\n';
  return out;
}

// Only error findings that carry an issue id appear here, so an error without an id is left out,
// though it still makes command exit with 1.
std::vector<std::string> Report::errors() const {
  std::vector<std::string> ids;
  for (const Finding& f : findings)
    if (f.level == Level::Error && f.issue) ids.push_back(*f.issue);
  std::sort(ids.begin(), ids.end());
  // std::unique only removes adjacent duplicates, so this relies on the sort above.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// "cloud", "logs" and each finding's "issue" and "detail" are written only when present; findings
// keep their report order.
json::Value Report::to_json() const {
  json::Value doc = json::Value::object();
  doc["version"] = version;
  if (cloud) doc["cloud"] = *cloud;
  doc["platform"] = platform;
  doc["site"] = site;
  doc["at"] = at;
  json::Value list = json::Value::array();
  for (const Finding& f : findings) {
    json::Value item = json::Value::object();
    item["level"] = std::string(level_name(f.level));
    item["what"] = f.what;
    if (f.issue) item["issue"] = *f.issue;
    if (f.detail) item["detail"] = *f.detail;
    list.push_back(std::move(item));
  }
  doc["findings"] = std::move(list);
  if (!logs.empty()) {
    json::Value map = json::Value::object();
    for (const auto& [name, log] : logs) map[name] = log;
    doc["logs"] = std::move(map);
  }
  return doc;
}

std::vector<std::string_view> hidden_tokens(std::span<const std::string> tokens) {
  std::vector<std::string_view> hidden;
  for (const std::string& token : tokens)
    if (text::characters(token) >= secret::word_sized) hidden.push_back(token);
  return hidden;
}

std::string redact(std::string_view text) {
  std::vector<std::string> tokens;
  // The environment's token is the only credential considered; when it is unset, the list passed
  // to secret::hide is empty.
  if (auto token = account::env_token()) tokens.push_back(std::move(*token));
  return secret::hide(text, hidden_tokens(tokens));
}

std::expected<void, std::string> send(std::string_view site, const Report& report) {
  auto token = account::env_token();
  // Sending needs the environment's token; every failure comes back as a message string, not an
  // error object.
  if (!token) return std::unexpected(fmt::format("{} isn't set", site::token_variable));
  const remote::Client client(site);
  if (auto sent = client.report_diagnostics(*token, json::dump(report.to_json())); !sent)
    return std::unexpected(sent.error().message);
  return {};
}

void report_from_cloud(std::string_view site, const std::optional<std::string>& failure) {
  // Outside a cloud this does nothing. A failure to send is only printed to stderr, so callers
  // never see it.
  if (!account::cloud()) return;
  Report report = run(Options{std::string(site), current_folder(), true});
  // The failure text is redacted because it may contain the token and it leaves the machine in the
  // report.
  if (failure)
    report.findings.push_back(
        {Level::Error, "Sharing stopped", std::string("sharing-stopped"), redact(*failure)});
  if (auto sent = send(site, report); !sent) {
    std::fputs(fmt::format("Couldn't send the diagnostics report to {}: {}\n", site, sent.error())
                   .c_str(),
               stderr);
    std::fflush(stderr);
  }
}

// In a cloud, one report is sent before the loop and one after it. After the loop a
// sharing-stopped finding is added even when the loop succeeded, because its return means sharing
// ended.
std::expected<void, std::string> share_with_reports(
    std::string_view site, const std::function<std::expected<void, std::string>()>& loop) {
  const bool in_cloud = account::cloud() != nullptr;
  if (in_cloud) report_from_cloud(site, std::nullopt);
  auto ran = loop();
  if (in_cloud)
    report_from_cloud(site, ran ? std::string("watch-remote stopped (its log says why)") : ran.error());
  return ran;
}

int command(const Asked& options) {
  // --report is refused outside a cloud before any checks run, with exit code 1.
  if (options.report && !account::cloud()) {
    std::fputs(
        "kestrune: --report is for a coding agent's cloud (Claude Code's, Codex's or Cursor's): "
        "on your own computer, the report's for you\n",
        stderr);
    return 1;
  }
  const Report report = run(Options{options.url, current_folder(), false});
  if (options.json)
    fmt::print("{}\n", json::dump_pretty(report.to_json()));
  else
    fmt::print("{}", report.text());
  // Flushing here makes the report appear before the send messages written to stderr.
  std::fflush(stdout);
  if (options.report) {
    if (auto sent = send(options.url, report); !sent)
      std::fputs(fmt::format("kestrune: couldn't send the report: {}\n", sent.error()).c_str(),
                 stderr);
    else if (report.errors().empty())
      std::fputs("Sent to your account: no problems, so any this cloud had are cleared.\n", stderr);
    else
      std::fputs("Sent to your account: /watch shows the problems.\n", stderr);
  }
  // The exit code depends only on error findings; whether sending worked doesn't change it.
  const bool error = std::any_of(report.findings.begin(), report.findings.end(),
                                 [](const Finding& f) { return f.level == Level::Error; });
  return error ? 1 : 0;
}

}  // namespace diagnostics
