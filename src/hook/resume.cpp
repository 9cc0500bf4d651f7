/*
 * Builds the command or app link that reopens a recorded session, refusing any id that doesn't fit
 * the agent's form. Two form checks, one for thread ids and one for "local_" session ids, are
 * applied before any text is joined, so a link never carries characters beyond letters, digits,
 * "_" or "-". reopen takes its program, verbs and fork flag from the agent's Resumer.
 */
#include "hook/resume.hpp"

#include <algorithm>

namespace resume {

namespace {

// Both prefixes come from the agents table, so the links built here match the ones app_of_link
// recognises.
constexpr std::string_view claude_link_prefix = agents::claude_code.app_link;
constexpr std::string_view codex_link_prefix = agents::codex.app_link;
constexpr std::string_view claude_id_prefix = "local_";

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
  // 7 is the six-character "local_" plus at least one character, and 70 is six plus 64: "local_"
  // alone is refused.
  if (id.size() < 7 || id.size() > 70 || !id.starts_with(claude_id_prefix)) return false;
  return std::ranges::all_of(id.substr(claude_id_prefix.size()),
                             [](char c) { return ascii_alnum(c) || c == '-'; });
}

}  // namespace

std::optional<Resume> reopen(const agents::Resumer& how, std::string_view session_id,
                             const std::string& cwd, bool running, bool working) {
  // An agent without a program can't reopen anything, and a session that is still working can only
  // be forked, never taken over.
  if (how.program.empty() || (working && !how.forks)) return std::nullopt;
  const bool fork = running && how.forks;
  Resume plan{.args = {std::string(fork && !how.fork_verb.empty() ? how.fork_verb : how.verb),
                       std::string(session_id)},
              .cwd = cwd,
              .label = std::string(how.label),
              .program = std::string(how.program),
              .fork = fork};
  // Taking over a session that is still running would leave two agents
  // writing one transcript; a fork leaves the running one alone.
  if (fork && !how.fork_flag.empty()) plan.args.emplace_back(how.fork_flag);
  return plan;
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
  const agents::Agent* agent = agents::of_link(link);
  if (agent == nullptr) return std::nullopt;
  const std::string_view id = link.substr(agent->app_link.size());
  // Only Claude's prefix gets the "local_" check; an id after any other agent's prefix is checked
  // as a thread id.
  if (agent->app_link == claude_link_prefix ? !app_session_form(id) : !thread_id_form(id))
    return std::nullopt;
  return agent->app;
}

std::optional<std::string_view> node_session_id(std::string_view node_id,
                                                std::string_view prefix) {
  if (!node_id.starts_with(prefix)) return std::nullopt;
  std::string_view id = node_id.substr(prefix.size());
  // Unlike a thread id, this id can't start with "_" or "-", so "_abc" gives none.
  if (!thread_id_form(id) || !ascii_alnum(id.front())) return std::nullopt;
  return id;
}

}  // namespace resume
