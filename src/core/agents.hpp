// The registry of the coding agents the program knows. A row of `all` holds
// what the rest of the code asks of an agent: its provider (the command
// line's value, the first part of its node ids and log names), its name as
// shown, the program its sessions run as, how a session is reopened, its
// desktop app's session links, its own folders, and the variables that link
// the sessions it starts to its own. other_programs lists the agents whose
// sessions aren't recorded, which the shell reader spots too.
//
// A new agent is a row here, and then, outside this file:
//   - its install::Provider value in setup/scope.hpp, in the row's place (its
//     static_assert stops the build until then). The build then stops at
//     every switch over install::Provider that lacks it (-Werror=switch):
//     setup/install_front.cpp's install_command, with its hook files and
//     their paths in setup/install_*.cpp; setup/slash.cpp's command_file;
//     setup/install_after.cpp's after_install; cli/install_entry.cpp's
//     cloud_at; and setup/diagnostics_checks.cpp's home_check, its checks in
//     diagnostics (tests/setup/diagnostics_test.cpp fails when a recorded
//     agent has none);
//   - its adapter, a class in hook/adapter/ listed in providers.cpp
//     (tests/hook/adapter/adapter_test.cpp fails when a recorded agent has
//     none, or an adapter no row);
//   - `npm run build-app`, which writes the viewer page's table of names
//     (src/view/page/agents.js) from the rows (the page_app_bundle test fails
//     until then);
//   - the texts that name the agents one by one, written as they are read
//     (found by an agent's name: the help in cli/texts.hpp, whose pages
//     tests/cli_help/ holds, and a few messages), with their tests;
//   - its linking variables, if any, added to the `unset` line of .ci/demo,
//     a script outside the program (the tests take them from the rows);
//   - when it has them: its cloud (account::cloud in share/account.cpp, and
//     the checks of its cloud in diagnostics), its titles in view/names.cpp
//     when it keeps a store of its sessions, its mark in view/page/marks.js
//     (else a letter), and its program's management subcommands in
//     hook/adapter/shell.cpp.
//
// It lives in core, the lowest folder, because every folder names agents: the
// parent links of core read their variables, the hook path picks adapters,
// the fold and the views name sessions, and the command line lists the agents
// it installs.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agents {

/// How a recorded session is reopened from a command line:
/// `program verb ID` once it has ended, and while it still runs either
/// `program fork_verb ID` or `program verb ID fork_flag`, so that the running
/// session is left alone.
struct Resumer {
  std::string_view program;    // found on PATH: "claude"
  std::string_view label;      // as the viewer names it: "Claude Code"
  std::string_view verb;       // before the id: "--resume"
  std::string_view fork_verb;  // in place of `verb` while the session runs; empty: `verb`
  std::string_view fork_flag;  // after the id while the session runs; empty: none
  bool forks = true;           // false: a working session isn't reopened at all
  bool any_session = true;     // false: only the sessions the caller knows it can reopen
};

/// The variables that tie a session to the session of the agent it was
/// started in. The agent sets `id` (and `outer`) in the shells it runs; a
/// recording parent started there sets `marker` to the value of `id` beside
/// KESTRUNE_PARENT, so that its children know it is the nearer parent.
struct Link {
  std::string_view id;      // the agent's session: "CODEX_THREAD_ID"; empty: no link
  std::string_view outer;   // the session `id` runs below when they differ; empty: none
  std::string_view marker;  // "KESTRUNE_PARENT_CODEX"
};

/// One coding agent.
struct Agent {
  std::string_view provider;  // the provider of its node ids and the command line's value
  std::string_view name;      // as shown: "Claude Code"
  std::string_view about;     // the command line's help for its value; empty: none
  std::string_view program;   // the program its recorded sessions run as; empty: not recorded
  Resumer resumer;            // how its sessions are reopened; an empty program: they aren't
  std::string_view app;       // its desktop app, as a sentence names it; empty: none
  std::string_view app_link;  // the start of the app's session links
  std::string_view folder;    // its folder, in the home folder and in a project: ".claude"
  std::string_view skills;    // the folder it reads skills from when not `folder`; empty: `folder`
  Link link;                  // its linking variables; an earlier row's win over a later one's
};

/// Every agent, in the command line's order of providers (install::Provider
/// follows it). The viewer's page takes each row's provider and name from
/// here too (tools/agents-table.mjs, which fails on a row it can't read), so
/// each row starts with its .provider and then its .name, each a plain text
/// in double quotes; the white space between them may hold line breaks.
inline constexpr std::array<Agent, 4> all = {{
    {.provider = "claude-code", .name = "Claude Code", .about = "", .program = "claude",
     .resumer = {"claude", "Claude Code", "--resume", "", "--fork-session", true},
     .app = "the Claude app", .app_link = "claude://code/continue?session=", .folder = ".claude",
     .skills = "", .link = {}},
    {.provider = "codex", .name = "Codex", .about = "", .program = "codex",
     .resumer = {"codex", "Codex", "resume", "fork", "", true},
     .app = "the ChatGPT app", .app_link = "codex://threads/", .folder = ".codex",
     .skills = ".agents",
     .link = {"CODEX_THREAD_ID", "CODEX_SESSION_ID", "KESTRUNE_PARENT_CODEX"}},
    // Gemini CLI gets the slash command only: nothing of it is recorded.
    {.provider = "gemini", .name = "Gemini CLI", .about = "", .program = "", .resumer = {},
     .app = "", .app_link = "", .folder = ".gemini", .skills = "", .link = {}},
    // Cursor's app has no session links; its command-line agent reopens
    // chats, never one that is working.
    {.provider = "cursor", .name = "Cursor",
     .about = "Its app and CLI, and (with --cloud) its cloud agents", .program = "cursor-agent",
     .resumer = {"agent", "Cursor CLI", "--resume", "", "", false, false}, .app = "",
     .app_link = "", .folder = ".cursor", .skills = "",
     .link = {"CURSOR_CONVERSATION_ID", "", "KESTRUNE_PARENT_CURSOR"}},
}};

/// The programs of the coding agents that a shell command may start whose
/// sessions aren't recorded (Gemini CLI's among them).
inline constexpr std::array<std::string_view, 7> other_programs = {
    "gemini", "copilot", "opencode", "amp", "aider", "goose", "qwen"};

/// The number of agents whose sessions are recorded.
inline constexpr std::size_t recorded_agents = [] {
  std::size_t n = 0;
  for (const Agent& agent : all) n += agent.program.empty() ? 0 : 1;
  return n;
}();

/// Every coding agent's program: those of the recorded agents in the order
/// of `all`, then other_programs.
inline constexpr auto programs = [] {
  std::array<std::string_view, recorded_agents + other_programs.size()> out{};
  std::size_t i = 0;
  for (const Agent& agent : all)
    if (!agent.program.empty()) out[i++] = agent.program;
  for (std::string_view program : other_programs) out[i++] = program;
  return out;
}();

/// The agent of node ids with `provider`; none for another provider.
constexpr const Agent* find(std::string_view provider) {
  for (const Agent& agent : all)
    if (agent.provider == provider) return &agent;
  return nullptr;
}

/// The agents that code names one by one (a name missing from `all` fails
/// to compile).
inline constexpr const Agent& claude_code = *find("claude-code");
inline constexpr const Agent& codex = *find("codex");
inline constexpr const Agent& gemini = *find("gemini");
inline constexpr const Agent& cursor = *find("cursor");

/// The folder `agent` reads skills from, in the home folder and in a project.
constexpr std::string_view skills_folder(const Agent& agent) {
  return agent.skills.empty() ? agent.folder : agent.skills;
}

/// The agent whose desktop app's session links `link` starts like; none for
/// another text.
constexpr const Agent* of_link(std::string_view link) {
  for (const Agent& agent : all)
    if (!agent.app_link.empty() && link.starts_with(agent.app_link)) return &agent;
  return nullptr;
}

/// What follows "{provider}:" in `node`, a node id of `agent`'s (its session's
/// id, and the ids below it); none for another node id.
constexpr std::optional<std::string_view> id_in(const Agent& agent, std::string_view node) {
  const std::size_t n = agent.provider.size();
  if (node.size() <= n || node[n] != ':' || !node.starts_with(agent.provider)) return std::nullopt;
  return node.substr(n + 1);
}

/// The node id of `agent`'s session `id`: "{provider}:{id}".
inline std::string node_id(const Agent& agent, std::string_view id) {
  std::string node;
  node.reserve(agent.provider.size() + 1 + id.size());
  node.append(agent.provider).append(1, ':').append(id);
  return node;
}

/// The names of the recorded agents in the order of `all`, joined by ", "
/// but the last, which follows `last`: "Claude Code, Codex and Cursor" for
/// " and ".
inline std::string recorded_names(std::string_view last) {
  std::string out;
  std::size_t left = recorded_agents;
  for (const Agent& agent : all) {
    if (agent.program.empty()) continue;
    if (!out.empty()) out.append(--left == 1 ? last : std::string_view(", "));
    out.append(agent.name);
  }
  return out;
}

}  // namespace agents
