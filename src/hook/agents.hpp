// The coding agents the program knows: what each is called, the program its
// sessions run as, how a session is reopened from a command line, and its
// desktop app's session links. Every place that names an agent asks here.
#pragma once

#include <array>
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

/// One coding agent.
struct Agent {
  std::string_view provider;  // the provider of its node ids: "claude-code"
  std::string_view name;      // as shown: "Claude Code"
  std::string_view program;   // what its session processes are called; empty: not recorded
  Resumer resumer;            // how its sessions are reopened; an empty program: they aren't
  std::string_view app;       // its desktop app, as a sentence names it; empty: none
  std::string_view app_link;  // the start of the app's session links
};

/// Every agent, in the command line's order of providers.
inline constexpr std::array<Agent, 4> all = {{
    {"claude-code", "Claude Code", "claude",
     {"claude", "Claude Code", "--resume", "", "--fork-session", true},
     "the Claude app", "claude://code/continue?session="},
    {"codex", "Codex", "codex", {"codex", "Codex", "resume", "fork", "", true},
     "the ChatGPT app", "codex://threads/"},
    // Cursor's app has no session links; its command-line agent reopens
    // chats, never one that is working.
    {"cursor", "Cursor", "cursor-agent", {"agent", "Cursor CLI", "--resume", "", "", false, false}, "",
     ""},
    // Gemini CLI gets the slash command only: nothing of it is recorded.
    {"gemini", "Gemini CLI", "", {}, "", ""},
}};

/// The agent of node ids with `provider`; none for another provider.
constexpr const Agent* find(std::string_view provider) {
  for (const Agent& agent : all)
    if (agent.provider == provider) return &agent;
  return nullptr;
}

/// The agent whose desktop app's session links `link` starts like; none for
/// another text.
constexpr const Agent* of_link(std::string_view link) {
  for (const Agent& agent : all)
    if (!agent.app_link.empty() && link.starts_with(agent.app_link)) return &agent;
  return nullptr;
}

}  // namespace agents
