/*
 * Builds the `/kestrune` command file each coding agent reads, and works out where it goes. One
 * shared instruction body is formatted with a per-agent line about how the user's words arrive. It
 * is then wrapped as Markdown front matter for the skills of Claude Code, Codex and Cursor, or as
 * a TOML file for Gemini. command_file picks the folder from the scope: the project folder for
 * project and local scopes, else an agent's environment variable or the home folder. It pairs that
 * folder with the text and with what the user types.
 */
#include "setup/slash.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/paths.hpp"

namespace slash {

namespace fs = std::filesystem;

namespace {

// The one-sentence description is never written as it stands: description() escapes it for the
// front matter, and gemini_text() escapes it for a TOML basic string.
constexpr std::string_view sentence =
    "Show the user their Kestrune: a picture and summary of the AI coding sessions and agents "
    "on this machine, what each is doing, and what needs them. Can also share it as a live "
    "link.";

// `$ARGUMENTS` here and `{{args}}` in gemini_ask are left in the text for the agent to fill in.
// skill_ask has no placeholder and instead tells the agent to read the request from the message.
constexpr std::string_view claude_ask = R"(The user asked for: "$ARGUMENTS" (it may be empty).)";
constexpr std::string_view skill_ask =
    "Work out what the user asked for from their message: any words after the command name, "
    "such as `all`, `share` or a session id (it may be nothing).";
constexpr std::string_view gemini_ask = R"(The user asked for: "{{args}}" (it may be empty).)";

// `ask` fills the only `{}` in this format string, so the literal text must hold no other braces.
// Gemini's `{{args}}` arrives as an argument, so it passes through unchanged rather than being
// read as an escaped brace.
std::string body(std::string_view ask) {
  return fmt::format(
      "Show the user their Kestrune: the AI coding sessions and agents on this machine, what "
      "each is doing, and what needs the user.\n"
      "\n"
      "{}\n"
      "\n"
      "- Nothing, or a session id: this session (or the one given).\n"
      "- `all`: every session active in the last day.\n"
      "- `share`: a live link they can open anywhere, such as on their phone.\n"
      "\n"
      "## A picture and summary (the default, and `all`)\n"
      "\n"
      "1. Run `kestrune tree` (add `--all` for `all`) and read the result.\n"
      "2. Run `kestrune snapshot --session current` (use `--all` instead for `all`, or "
      "`--session <id>` for a given session). It prints only the path of a PNG sized for a "
      "phone.\n"
      "3. If you have a tool that sends files or images to the user, send them the PNG with "
      "it. Otherwise give them its path.\n"
      "4. Then summarise in a few short lines, most urgent first:\n"
      "   - anything that **needs the user** (a permission prompt, a question, a plan to "
      "approve), and in which session or agent;\n"
      "   - anything that **looks stuck** (`stale?`) or is **deadlocked**;\n"
      "   - what's working now, and how many tasks are left.\n"
      "   Don't repeat the whole tree.\n"
      "\n"
      "## A live link (`share`)\n"
      "\n"
      "Only when the user asks to share it or for a link:\n"
      "\n"
      "1. Run `kestrune watch-remote --session current` as a background command. It keeps "
      "running, streaming new events to the Kestrune site until it's stopped. Leave out "
      "`--session current` only if the user asks to share every session.\n"
      "   If it says it can't tell which session this is, tell the user that, and ask which "
      "session they want to share (`kestrune tree --all` lists them) or whether to share them "
      "all. Never pick one yourself: the wrong one would be published.\n"
      "2. Its first line of output is the link. Give it to the user, and tell them it stays "
      "live until the command is stopped.\n"
      "3. Anyone with the link can view it, unless the user saved a default password with "
      "`--save-default-password`. Don't choose a password for them; pass "
      "`--password=<password>` only if they give you one.\n"
      "\n"
      "If the `kestrune` command isn't found, tell the user Kestrune isn't installed, and "
      "stop.\n",
      ask);
}

// Wraps the marker sentence in an HTML comment placed after the front matter, so it sits in the
// body without showing as text. The marker is what identifies the file as one this program wrote.
std::string header_comment() {
  return fmt::format(
      "<!-- {}. `kestrune uninstall` removes this file; reinstalling replaces it. -->", marker);
}

// Claude Code's skill adds an argument hint and pre-approves the four exact `tree` and `snapshot`
// command lines that the default path runs. The `watch-remote` command used for `share` is not on
// this list.
std::string claude_skill_text() {
  return fmt::format(
      "---\n"
      "name: kestrune\n"
      "description: {}\n"
      "argument-hint: \"[all | share | <session id>]\"\n"
      "allowed-tools: Bash(kestrune tree) Bash(kestrune tree --all) Bash(kestrune snapshot "
      "--session current) Bash(kestrune snapshot --all)\n"
      "---\n"
      "\n"
      "{}\n"
      "\n"
      "{}",
      description(), header_comment(), body(claude_ask));
}

// Gemini's file is TOML: the marker as a `#` comment, the description as a basic string, and the
// body inside a multi-line literal string ('''), whose content is taken as written with no escape
// processing.
std::string gemini_text() {
  std::string quoted;
  // Only double quotes are escaped here; for example, `say "hi"` becomes `say \"hi\"`.
  for (char c : sentence) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return fmt::format(
      "# {}. `kestrune uninstall` removes this file; reinstalling replaces it.\n"
      "description = \"{}\"\n"
      "prompt = '''\n"
      "{}'''\n",
      marker, quoted, body(gemini_ask));
}

/// The variable's value when it is set and not empty.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so `CLAUDE_CONFIG_DIR=` falls back to the home folder instead
  // of producing an empty relative path.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::expected<fs::path, std::string> home() {
  // A missing home folder becomes the message shown to the user.
  if (auto dir = paths::home_dir()) return *dir;
  return std::unexpected("can't find your home directory");
}

fs::path skill_file(const fs::path& base) { return base / "skills" / "kestrune" / "SKILL.md"; }

// Each backslash or quote gets a backslash before it, so `a"b` becomes `"a\"b"`.
std::string description() {
  std::string out = "\"";
  for (char c : sentence) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Codex and Cursor share this text. The words after the command are not substituted into it;
// skill_ask asks the agent to find them in the message.
std::string skill_text() {
  return fmt::format(
      "---\n"
      "name: kestrune\n"
      "description: {}\n"
      "---\n"
      "\n"
      "{}\n"
      "\n"
      "{}",
      description(), header_comment(), body(skill_ask));
}

std::expected<CommandFile, std::string> command_file(install::Provider agent, install::ScopeArg scope,
                                                     const fs::path& folder) {
  // Only the user scope looks outside the project. Project and local scopes both resolve to
  // `folder` plus the agent's own folder, so they yield the same file.
  const bool user = scope == install::ScopeArg::User;
  // The folder the agent keeps its own files in, at the user level under
  // `user_base` (when the agent's variable doesn't name one), else in the
  // project.
  auto base = [&](std::string_view dot,
                  std::optional<fs::path> user_base) -> std::expected<fs::path, std::string> {
    if (!user) return folder / dot;
    // An override from the agent's variable is used as it stands, without `dot` appended.
    if (user_base) return *user_base;
    auto dir = home();
    if (!dir) return std::unexpected(dir.error());
    return *dir / dot;
  };
  const agents::Agent& row = install::agent_of(agent);
  switch (agent) {
    case install::Provider::ClaudeCode: {
      // With CLAUDE_CONFIG_DIR set to /c, the file is /c/skills/kestrune/SKILL.md. The variable is
      // read only for the user scope.
      auto b = base(agents::skills_folder(row),
                    user ? env_path("CLAUDE_CONFIG_DIR") : std::nullopt);
      if (!b) return std::unexpected(b.error());
      return CommandFile{skill_file(*b), claude_skill_text(), "/kestrune"};
    }
    case install::Provider::Codex: {
      // No override variable is read for Codex or Cursor, so their user scope always resolves
      // under the home folder.
      auto b = base(agents::skills_folder(row), std::nullopt);
      if (!b) return std::unexpected(b.error());
      return CommandFile{skill_file(*b), skill_text(), "$kestrune"};
    }
    case install::Provider::Cursor: {
      auto b = base(agents::skills_folder(row), std::nullopt);
      if (!b) return std::unexpected(b.error());
      return CommandFile{skill_file(*b), skill_text(), "/kestrune"};
    }
    case install::Provider::Gemini: {
      auto gemini_home = user ? env_path("GEMINI_CLI_HOME") : std::nullopt;
      // GEMINI_CLI_HOME replaces the home folder rather than the agent's folder, so row.folder is
      // appended to it. With the variable set to /g, the file is
      // /g/<row.folder>/commands/kestrune.toml.
      auto b = base(row.folder, gemini_home ? std::optional(*gemini_home / row.folder)
                                            : std::nullopt);
      if (!b) return std::unexpected(b.error());
      return CommandFile{*b / "commands" / "kestrune.toml", gemini_text(), "/kestrune"};
    }
  }
  // Reached only for a Provider value outside the four enumerators, such as one cast from an
  // out-of-range number.
  return std::unexpected("unknown agent");
}

}  // namespace slash
