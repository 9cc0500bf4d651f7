// `kestrune install` and `uninstall`: the plan of file changes for one coding
// agent and scope (worked out reading only), showing, confirming and applying
// it, and what the user is told and offered afterwards.
//
// This is the command line's front end of the install (cli::, as are
// install_front.cpp, install_apply.cpp and install_after.cpp), but it is all
// setup's work, so it lives with the rest of setup; the command line's
// handlers call it from the folder above.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/scope.hpp"

namespace cli {

using install::Provider;
using install::ScopeArg;

/// The options of one install or uninstall run.
struct InstallOptions {
  std::optional<std::string> command;  // --command; none: the default hook command
  bool dry_run = false;
  bool yes = false;
  bool slash_command = true;  // whether the program's command file is planned too
  bool install = true;        // false for uninstall
  bool cloud = false;
};

/// One planned file change.
struct Change {
  std::filesystem::path path;          // for a user-level link: its resolved target
  std::vector<std::string> lines;      // the plan's lines for this file
  std::optional<std::string> contents; // the new text; none removes the file
  std::optional<std::filesystem::path> backup;  // where the old bytes go first
};

/// Plans, shows, confirms and applies the changes of one run, then tells the
/// user what follows.
std::expected<void, std::string> install_command(Provider provider, ScopeArg scope,
                                                 const InstallOptions& options);

/// For a project's scopes, refuses a path that goes through a link below the
/// project folder `folder`.
std::expected<void, std::string> refuse_project_links(ScopeArg scope,
                                                      const std::filesystem::path& folder,
                                                      const std::filesystem::path& path);

/// `path` made absolute (against the current folder) and resolved as far as
/// it exists, the parts that don't exist yet joined back.
std::filesystem::path absolute(const std::filesystem::path& path);

/// "reading {}: {}".
std::string reading_error(const std::filesystem::path& path, std::string_view error);

/// "{} isn't valid JSON, so it wasn't changed: {}".
std::string invalid_json_error(const std::filesystem::path& path, std::string_view error);

/// The note that keeps a command file git has committed in the project at
/// `folder` (or can't say), or none.
std::optional<std::string> committed_in_git(const std::filesystem::path& folder,
                                            const std::filesystem::path& path,
                                            std::string_view label);

/// Asks `question` on the terminal: yes or no, or why it couldn't ask.
std::expected<bool, std::string> confirm(std::string_view question, bool default_yes);

/// Whether a run went on to change files.
enum class Applied { Nothing, Changed };

/// Prints the notes and the plan, stops for a dry run, asks unless `yes`, and
/// applies the changes in order; refuses, before printing anything, a plan
/// that would write a file larger than store::max_whole_file.
std::expected<Applied, std::string> show_and_apply(const std::vector<std::string>& notes,
                                                   const std::vector<Change>& changes,
                                                   const InstallOptions& options);

/// Applies the changes in order; the first failure stops it.
std::expected<void, std::string> apply(const std::vector<Change>& changes);

// ---- After the changes --------------------------------------------------------

/// Prints the outcome of a run that changed files, with its notices and the
/// offer to share; the error of a failed cloud check or login save.
std::expected<void, std::string> after_install(Provider provider, ScopeArg scope,
                                               const InstallOptions& options);

/// The boxed notice that Codex must be restarted.
std::string restart_notice(bool install, bool app_present, bool colour);

/// Whether the ChatGPT app is installed.
bool chatgpt_app_present();

/// Writes `text` to standard output, flushed.
void print(std::string_view text);

/// Whether the variable `name` is exactly "true".
bool env_is_true(const char* name);

/// The offer to share at login; prints its own failures.
void offer_sharing(bool yes);

/// Saves $KESTRUNE_TOKEN as this (cloud) environment's login for `site`.
std::expected<void, std::string> save_cloud_login(std::string_view site);

/// Prints whether the site `site` can be reached and $KESTRUNE_TOKEN is a
/// login it knows; fails when a check that counts failed. Without `strict`
/// an unset token counts only when it is set.
std::expected<void, std::string> check_cloud_ready(std::string_view site, bool strict);

}  // namespace cli
