// The program's `/kestrune` command in each coding agent (`$kestrune` in
// Codex): a skill for Claude Code, Codex and Cursor, a command file for
// Gemini CLI. Where each lives, and its text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "setup/scope.hpp"

namespace slash {

/// The text every command file the program writes holds, and by which it is
/// told from one it didn't write.
inline constexpr std::string_view marker = "Installed by kestrune";

/// One agent's command file.
struct CommandFile {
  std::filesystem::path path;
  std::string text;
  std::string label;  // what the user types: "$kestrune" in Codex, "/kestrune" elsewhere
};

/// The home folder: $HOME when set and not empty, else the account's; or
/// "can't find your home directory".
std::expected<std::filesystem::path, std::string> home();

/// `base`/skills/kestrune/SKILL.md.
std::filesystem::path skill_file(const std::filesystem::path& base);

/// The command's description as a front-matter value: quoted, with "\" and
/// '"' escaped.
std::string description();

/// The skill of Codex and Cursor (no argument hint, no allowed tools).
std::string skill_text();

/// The command file of `agent` at `scope`; `folder` is the project folder.
std::expected<CommandFile, std::string> command_file(install::Provider agent, install::ScopeArg scope,
                                                     const std::filesystem::path& folder);

}  // namespace slash
