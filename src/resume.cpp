/*
 * Builds the commands that reopen a recorded agent session and the desktop-app links that reopen
 * one in an app. resume and cursor_cli take a reducer::Node, strip the provider's prefix from its
 * id with node_session_id, require a non-empty working folder and fill a Resume with the program,
 * arguments and folder. The link functions check an id's form and then prepend a fixed prefix.
 * app_of_link runs the same prefixes and form checks in reverse, so it recognises every link the
 * builders return.
 */
#include "resume.hpp"

#include <algorithm>

namespace resume {

namespace {

// Shared by the builders and app_of_link, so a change here changes both what is made and what is
// recognised.
constexpr std::string_view claude_link_prefix = "claude://code/continue?session=";
constexpr std::string_view codex_link_prefix = "codex://threads/";
constexpr std::string_view claude_id_prefix = "local_";

// Compares character ranges rather than calling isalnum, so the answer never depends on the locale
// and no byte of multi-byte UTF-8 passes.
constexpr bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 128 ASCII letters, digits, "_" or "-".
bool thread_id_form(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         std::ranges::all_of(id, [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// "local_" and 1 to 64 ASCII letters, digits or "-".
bool app_session_form(std::string_view id) {
  // 7 is the 6 bytes of "local_" plus at least one, and 70 is 6 plus 64; "local_" alone (6 bytes)
  // fails here.
  if (id.size() < 7 || id.size() > 70 || !id.starts_with(claude_id_prefix)) return false;
  return std::ranges::all_of(id.substr(claude_id_prefix.size()),
                             [](char c) { return ascii_alnum(c) || c == '-'; });
}

// An absent folder and an empty one both count as none.
bool has_cwd(const reducer::Node& node) { return node.cwd && !node.cwd->empty(); }

}  // namespace

std::optional<Resume> resume(const reducer::Node& node) {
  if (node.kind != reducer::NodeKind::Session || !has_cwd(node)) return std::nullopt;
  // A session with no end time is treated as still running and gets a fork.
  bool open = !node.ended_at.has_value();
  if (node.provider == "codex") {
    auto id = node_session_id(node.id, "codex:");
    if (!id) return std::nullopt;
    // An open Codex session gives {"fork", id}, an ended one {"resume", id}.
    return Resume{.args = {open ? "fork" : "resume", std::string(*id)},
                  .cwd = *node.cwd,
                  .label = "Codex",
                  .program = "codex",
                  .fork = open};
  }
  if (node.provider == "claude-code") {
    auto id = node_session_id(node.id, "claude-code:");
    if (!id) return std::nullopt;
    Resume plan{.args = {"--resume", std::string(*id)},
                .cwd = *node.cwd,
                .label = "Claude Code",
                .program = "claude",
                .fork = open};
    // Taking over a session that is still running would leave two agents
    // writing one transcript; a fork leaves the running one alone.
    if (open) plan.args.emplace_back("--fork-session");
    return plan;
  }
  return std::nullopt;
}

std::optional<Resume> cursor_cli(const reducer::Node& node) {
  // Only a node in the Working state is refused; every other state may be resumed.
  if (node.kind != reducer::NodeKind::Session || node.state == event::State::Working)
    return std::nullopt;
  auto id = node_session_id(node.id, "cursor:");
  if (!id || !has_cwd(node)) return std::nullopt;
  return Resume{.args = {"--resume", std::string(*id)},
                .cwd = *node.cwd,
                .label = "Cursor CLI",
                .program = "agent",
                .fork = false};
}

std::optional<std::string> claude_app_link(std::string_view session_id) {
  if (!app_session_form(session_id)) return std::nullopt;
  return std::string(claude_link_prefix) + std::string(session_id);
}

std::optional<std::string> codex_app_link(std::string_view thread_id) {
  if (!thread_id_form(thread_id)) return std::nullopt;
  return std::string(codex_link_prefix) + std::string(thread_id);
}

std::optional<std::string_view> app_of_link(std::string_view link) {
  if (link.starts_with(claude_link_prefix)) {
    // A Claude-prefixed link with a bad id gives none and is never tried against the Codex prefix.
    if (app_session_form(link.substr(claude_link_prefix.size()))) return "the Claude app";
    return std::nullopt;
  }
  if (link.starts_with(codex_link_prefix) &&
      thread_id_form(link.substr(codex_link_prefix.size())))
    return "the ChatGPT app";
  return std::nullopt;
}

std::optional<std::string_view> node_session_id(std::string_view node_id,
                                                std::string_view prefix) {
  if (!node_id.starts_with(prefix)) return std::nullopt;
  std::string_view id = node_id.substr(prefix.size());
  // thread_id_form runs first and rejects an empty id, so front() is never called on an empty
  // view; the extra check rejects an id such as "-x" or "_x".
  if (!thread_id_form(id) || !ascii_alnum(id.front())) return std::nullopt;
  return id;
}

}  // namespace resume
