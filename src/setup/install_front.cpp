// The install front end's planning: which files one install or uninstall run
// touches and what the plan says about each, worked out reading only. In
// cli:: with the rest of the install's front end (install_front.hpp says why).
#include "setup/install_front.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/child.hpp"
#include "core/json.hpp"
#include "core/site.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "hook/adapter/codex.hpp"
#include "setup/install.hpp"
#include "setup/slash.hpp"

namespace cli {

namespace fs = std::filesystem;

namespace {

using text::display;

// Turns an errno value into the store's error text, so operating-system failures read like the
// store's own.
std::string os_text(int code) { return store::Error::os(code).text(); }

/// One of the agent's files as planning read it.
struct UserFile {
  // Kept for the plan's lines and for naming backups beside the path the user knows.
  fs::path configured;  // the path the agent uses
  // Equals `configured` unless that is a symbolic link; realpath resolves the whole chain, so a
  // link to a link ends at the final target.
  fs::path path;        // where it is read and written: a link's target
  // Set only when `configured` itself is a symbolic link; the removal of an emptied file is then
  // never planned.
  bool link = false;
  // False both when nothing is there and when a parent isn't a folder (ENOTDIR), so planning
  // treats both as a file to create.
  bool existed = false;
  std::string bytes;    // empty when it didn't exist
};

/// Reads the agent's file at `configured` whole: through a symbolic link to
/// its target, which must be one that can be replaced (a file beside it
/// written and renamed), so that the link stays; a missing file reads as
/// empty.
std::expected<UserFile, std::string> read_user_file(const fs::path& configured) {
  // Both paths start as the configured one and differ only when the link branch below resolves it.
  UserFile file{configured, configured};
  struct stat st {};
  // lstat, not stat, so the link itself is seen; when lstat fails, e.g. on a missing file, the
  // plain read below runs and its ENOENT gives an empty file.
  if (::lstat(configured.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    // realpath also fails on a dangling link, so a link to a missing target is refused rather than
    // read as empty.
    if (::realpath(configured.c_str(), resolved) == nullptr)
      return std::unexpected(fmt::format("{} is a link that can't be followed: {}",
                                         display(configured), os_text(errno)));
    file.path = resolved;
    file.link = true;
    const fs::path folder = file.path.parent_path();
    // The write goes through a file beside the target and a rename, so the target's folder needs
    // write and search rights; checking here fails the plan before anything is shown.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      return std::unexpected(fmt::format(
          "{} is a link to {}, which can't be written ({} can't be written to: {}), so nothing "
          "was changed",
          display(configured), display(file.path), display(folder), os_text(errno)));
  }
  auto bytes = store::read_whole(file.path);
  if (!bytes) {
    // Missing, or reached through a non-folder: returned with `existed` false and no bytes.
    if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return file;
    // Names both the link and its target so the user sees which path failed.
    if (file.link)
      return std::unexpected(fmt::format("reading {} (a link to {}): {}", display(configured),
                                         display(file.path), bytes.error().text()));
    return std::unexpected(reading_error(file.path, bytes.error().text()));
  }
  file.existed = true;
  file.bytes = std::move(*bytes);
  return file;
}

/// One of the agent's JSON files as planning read it.
struct JsonFile : UserFile {
  // Starts as an empty object, so a missing file plans as if it held {}.
  json::Value value = json::Value::object();
};

std::expected<JsonFile, std::string> read_json_file(ScopeArg scope, const fs::path& folder,
                                                    const std::optional<fs::path>& where) {
  // The settings path helpers give none when the home folder can't be found.
  if (!where) return std::unexpected("can't find your home directory");
  // Checked before any read, so a project's file behind a link is never opened.
  if (auto refused = refuse_project_links(scope, folder, *where); !refused)
    return std::unexpected(refused.error());
  auto read = read_user_file(*where);
  if (!read) return std::unexpected(read.error());
  JsonFile file{std::move(*read)};
  // A missing file keeps the empty object and skips the checks below.
  if (!file.existed) return file;
  // Checked before parsing so bad encoding is reported as a reading error, not as invalid JSON.
  if (!json::valid_utf8(file.bytes))
    return std::unexpected(reading_error(file.path, "stream did not contain valid UTF-8"));
  // Numbers keep their text: another tool's 1e3 or -0 is written back as it
  // stands.
  auto value = json::parse_keeping_numbers(file.bytes);
  // An unparseable file stops the whole plan and stays as it was.
  if (!value) return std::unexpected(invalid_json_error(file.path, value.error()));
  file.value = std::move(*value);
  return file;
}

/// What planning gathers: the notes and the changes, in order.
struct Plan {
  // Printed before the changes; they explain what was skipped and change nothing.
  std::vector<std::string> notes;
  // Applied in this order by show_and_apply; the first failure stops the rest.
  std::vector<Change> changes;
};

/// The first plan line of an agent's file: "{title}: {path}", naming a
/// link's target too.
std::string file_line(std::string_view title, const UserFile& file) {
  // For a link, the plan names both the path the agent reads and the target that will be written.
  if (file.link)
    return fmt::format("{}: {} (a link to {})", title, display(file.configured),
                       display(file.path));
  return fmt::format("{}: {}", title, display(file.configured));
}

/// Adds the change of an agent's JSON file that went from `file.value` to
/// `after`, when it changed: its backup before the program's first hooks,
/// its removal when uninstalling leaves it empty with no backup beside it.
void plan_json_change(Plan& plan, const JsonFile& file, const json::Value& after,
                      std::vector<std::string> lines, bool had_ours,
                      std::string_view removal_line, bool install) {
  // No change at all when the edit left the value equal, e.g. uninstalling from a file that held
  // none of our hooks.
  if (install::same_value(file.value, after)) return;
  // The change is made at the resolved path, with the new value's settings text.
  Change change{file.path, std::move(lines), install::settings_text(after), std::nullopt};
  fs::path backup = file.configured;
  // For "settings.json", replace_extension swaps ".json" for the whole new extension, giving
  // "settings.json.kestrune.bak" beside the configured path.
  backup.replace_extension(".json.kestrune.bak");
  // Backs up only an existing file that held none of our hooks, so a reinstall over our own hooks
  // doesn't replace the copy taken before them.
  if (file.existed && !had_ours) change.backup = backup;
  // On uninstall, a file left as {} is removed only when it isn't a link and no backup lies beside
  // it; otherwise the empty object is written.
  if (!install && !file.link && after.is_object() && after.empty() &&
      !store::anything_at(backup)) {
    // No contents makes the change a removal.
    change.contents.reset();
    change.lines.emplace_back(removal_line);
  }
  plan.changes.push_back(std::move(change));
}

/// The lines of an install with the hook command `command`, after the file's
/// line: the command, the events, and what the user should know about them.
std::vector<std::string> hook_lines(std::string_view title_line, std::string_view command,
                                    const std::vector<std::string>& events, bool had_ours,
                                    ScopeArg scope, const InstallOptions& options) {
  // These three lines are always present; up to two notes follow.
  std::vector<std::string> lines{std::string(title_line),
                                 fmt::format("Hook command:  {}", command),
                                 fmt::format("Adds hooks for: {}", fmt::join(events, ", "))};
  // `had_ours` was measured on the file before the edit.
  if (had_ours) lines.emplace_back("(Replaces the Kestrune hooks already there.)");
  // Exactly the case where hook_command picks the PATH form: a project scope without --command.
  if (scope == ScopeArg::Project && !options.command)
    lines.emplace_back(
        "Project settings are shared, so the hooks run `kestrune` from PATH: everyone who uses "
        "the project needs it installed.");
  return lines;
}

std::vector<std::string> removal_lines(std::string_view title_line,
                                       const std::vector<std::string>& events) {
  // Callers pass the events read before removal, since afterwards none of them are ours.
  return {std::string(title_line), fmt::format("Removes hooks for: {}", fmt::join(events, ", "))};
}

/// The hook command of a scope: the one given, `kestrune` from PATH for a
/// project's shared settings, else this program's own path.
std::expected<std::string, std::string> hook_command(Provider provider, ScopeArg scope,
                                                     const InstallOptions& options) {
  // --command wins in every scope.
  if (options.command) return *options.command;
  // Shared settings can't hold one user's own path, so they name the program from PATH.
  if (scope == ScopeArg::Project)
    return fmt::format("kestrune emit --provider {}", install::provider_name(provider));
  // User and local scopes get install::default_command for the provider.
  return install::default_command(install::provider_name(provider));
}

std::expected<void, std::string> plan_claude(Plan& plan, ScopeArg scope, const fs::path& folder,
                                             const InstallOptions& options) {
  auto file = read_json_file(scope, folder, install::claude_settings_path(scope, folder));
  if (!file) return std::unexpected(file.error());
  // Looked up up front, though only the PATH-form command below uses it.
  const install::OnPath on_path = install::this_is_on_path();
  const auto& ours = install::is_ours_claude;
  // Whether any event held our hooks before the edit; it decides the backup and the "Replaces"
  // line.
  const bool had_ours = !install::events_with_ours(file->value, ours).empty();
  const std::string first = file_line("Settings file", *file);
  // The edit works on a copy, so file->value stays as read for comparing and for listing what was
  // removed.
  json::Value after = file->value;
  std::vector<std::string> lines;
  if (!options.install) {
    if (auto r = install::remove_ours(after, ours); !r) return std::unexpected(r.error());
    lines = removal_lines(first, install::events_with_ours(file->value, ours));
  } else if (options.cloud) {
    // Cloud hooks are built around the site's default URL, not a hook command, so --command plays
    // no part here.
    if (auto r = install::install_claude_code_cloud(after, site::default_url); !r)
      return std::unexpected(r.error());
    lines = {first,
             fmt::format("Adds hooks for Claude Code's cloud ({}): {}", site::claude_cloud,
                         fmt::join(install::events_with_ours(after, ours), ", ")),
             "They do nothing on a computer. In a cloud session, they install kestrune if it "
             "isn't there, record the session, and share it live."};
    if (had_ours) lines.emplace_back("(Replaces the Kestrune hooks already there.)");
  } else {
    auto command = hook_command(Provider::ClaudeCode, scope, options);
    if (!command) return std::unexpected(command.error());
    if (auto r = install::install_claude_code(after, *command); !r)
      return std::unexpected(r.error());
    lines = hook_lines(first, *command, install::events_with_ours(after, ours), had_ours, scope,
                       options);
    // Matches only the text hook_command builds for a project scope without --command, though a
    // --command with the same text matches too; the note then depends on what this_is_on_path
    // reported.
    if (*command == "kestrune emit --provider claude-code") {
      if (on_path == install::OnPath::No)
        lines.emplace_back(
            "Note: the `kestrune` on your PATH is a different copy from this one; the hooks will "
            "run that.");
      else if (on_path == install::OnPath::Unknown)
        lines.emplace_back(
            "Note: `kestrune` isn't on your PATH, so these hooks won't run for you until it is.");
    }
  }
  // Passing options.install lets plan_json_change remove an emptied file only on uninstall.
  plan_json_change(plan, *file, after, std::move(lines), had_ours,
                   "Removes the settings file: nothing else is in it.", options.install);
  return {};
}

std::expected<void, std::string> plan_codex(Plan& plan, ScopeArg scope, const fs::path& folder,
                                            const InstallOptions& options) {
  // Computed before the scope check, though the local scope returns without using it.
  const auto where = install::codex_hooks_path(scope, folder);
  // Local scope plans nothing for this agent but a note; install_command may still plan the
  // command file.
  if (scope == ScopeArg::Local) {
    plan.notes.emplace_back(
        "Codex has no project settings that aren't committed, so its hooks go in your own "
        "(--scope user) or the project's (--scope project).");
    return {};
  }
  auto file = read_json_file(scope, folder, where);
  if (!file) return std::unexpected(file.error());
  const auto& ours = install::is_ours_codex;
  const bool had_ours = !install::events_with_ours(file->value, ours).empty();
  const std::string first = file_line("Codex hooks file", *file);
  json::Value after = file->value;
  std::vector<std::string> lines;
  if (options.install) {
    auto command = hook_command(Provider::Codex, scope, options);
    if (!command) return std::unexpected(command.error());
    // The cloud flag goes into the same writer rather than a separate cloud writer as for the
    // other agents.
    if (auto r = install::install_codex(after, *command, options.cloud); !r)
      return std::unexpected(r.error());
    lines = hook_lines(first, *command, install::events_with_ours(after, ours), had_ours, scope,
                       options);
  } else {
    if (auto r = install::remove_ours(after, ours); !r) return std::unexpected(r.error());
    lines = removal_lines(first, install::events_with_ours(file->value, ours));
  }

  // Codex runs a hook only once its configuration trusts it, and the trust
  // is keyed by the hooks file's path as configured.
  const std::string key = display(cli::absolute(file->configured));
  const auto home = adapter::codex::codex_home();
  if (!home) return std::unexpected("can't find your home directory");
  // Read like the agent's other files: a link is followed and a missing file reads as empty.
  auto config_file = read_user_file(*home / "config.toml");
  if (!config_file) return std::unexpected(config_file.error());
  const std::string& config = config_file->bytes;
  // Trust is worked out from the hooks value before and after the edit, giving the config's new
  // text.
  auto trusted = install::codex_trust(config, key, file->value, after);
  if (!trusted) return std::unexpected(trusted.error());
  std::string final_text = *trusted;
  // Only the user scope switches the plan tool; other scopes keep the text as trust left it.
  if (scope == ScopeArg::User) {
    auto switched = install::codex_plan_tool(*trusted, options.install);
    if (!switched) return std::unexpected(switched.error());
    final_text = std::move(*switched);
  }

  // The hooks file's change is pushed first, so it is applied before the config's.
  plan_json_change(plan, *file, after, std::move(lines), had_ours,
                   "Removes the hooks file: nothing else is in it.", options.install);
  // The config changes only when its text differs; comparing the trusted and final texts
  // separately picks which lines to show.
  if (final_text != config) {
    // Written at config.toml's resolved path, with the lines built below.
    Change change{config_file->path, {file_line("Codex settings", *config_file)}, final_text,
                  std::nullopt};
    if (*trusted != config)
      change.lines.emplace_back(
          options.install ? "Trusts Kestrune's hooks, as Codex's /hooks would, so Codex runs "
                            "them (it won't run a hook until it's trusted)."
                          : "Removes the trust Kestrune's hooks had.");
    if (final_text != *trusted)
      change.lines.emplace_back(
          options.install ? "Turns on Codex's plan tool ([tools.update_plan]), off by default, "
                            "so a session's plan shows as its tasks."
                          : "Turns Codex's plan tool back off, as Kestrune turned it on.");
    change.lines.emplace_back("Nothing else is changed.");
    fs::path backup = config_file->configured;
    backup.replace_extension(".toml.kestrune.bak");
    // Unlike the JSON files, an existing config backup is never overwritten, so it keeps the
    // oldest text.
    if (config_file->existed && !store::anything_at(backup)) change.backup = backup;
    plan.changes.push_back(std::move(change));
  }
  return {};
}

std::expected<void, std::string> plan_cursor(Plan& plan, ScopeArg scope, const fs::path& folder,
                                             const InstallOptions& options) {
  if (scope == ScopeArg::Local) {
    plan.notes.emplace_back(
        "Cursor has no project settings that aren't committed, so its hooks go in your own "
        "(--scope user) or the project's (--scope project).");
    return {};
  }
  auto file = read_json_file(scope, folder, install::cursor_hooks_path(scope, folder));
  if (!file) return std::unexpected(file.error());
  // This agent lists our events through its own helper, not events_with_ours with a predicate.
  const bool had_ours = !install::our_cursor_events(file->value).empty();
  const std::string first = file_line("Cursor hooks file", *file);
  json::Value after = file->value;
  std::vector<std::string> lines;
  if (!options.install) {
    // The uninstall writer reports failure for a value it can't edit, which stops the plan.
    if (auto r = install::uninstall_cursor(after); !r) return std::unexpected(r.error());
    lines = removal_lines(first, install::our_cursor_events(file->value));
  } else if (options.cloud) {
    if (auto r = install::install_cursor_cloud(after, site::default_url); !r)
      return std::unexpected(r.error());
    lines = {first,
             fmt::format("Adds hooks for Cursor's cloud agents: {}",
                         fmt::join(install::our_cursor_events(after), ", ")),
             "They do nothing but in Cursor's cloud, where the first installs kestrune and "
             "starts sharing."};
    if (had_ours) lines.emplace_back("(Replaces the Kestrune hooks already there.)");
  } else {
    auto command = hook_command(Provider::Cursor, scope, options);
    if (!command) return std::unexpected(command.error());
    if (auto r = install::install_cursor(after, *command); !r) return std::unexpected(r.error());
    lines = hook_lines(first, *command, install::our_cursor_events(after), had_ours, scope,
                       options);
  }
  // Same backup and removal rules as the other JSON files.
  plan_json_change(plan, *file, after, std::move(lines), had_ours,
                   "Removes the hooks file: nothing else is in it.", options.install);
  return {};
}

/// The program's command file: written when missing or an older text of
/// ours, removed on uninstall, and left alone when it isn't ours.
std::expected<void, std::string> plan_command_file(Plan& plan, Provider provider,
                                                   ScopeArg scope, const fs::path& folder,
                                                   const InstallOptions& options) {
  // Gives the provider's command file path, label and text, or an error.
  auto file = slash::command_file(provider, scope, folder);
  if (!file) return std::unexpected(file.error());
  // Project scopes refuse links before the file is read.
  if (auto refused = refuse_project_links(scope, folder, file->path); !refused)
    return std::unexpected(refused.error());
  const std::string path = display(file->path);
  // Shared by the missing-file and outdated-file cases; both write file->text whole.
  auto write = [&] {
    plan.changes.push_back(Change{file->path,
                                  {fmt::format("Command file: {}", path),
                                   fmt::format("Adds the {} command.", file->label)},
                                  file->text, std::nullopt});
  };
  auto bytes = store::read_whole(file->path);
  if (!bytes) {
    // Only a missing file is written on install; any other read error becomes a note, and
    // uninstall with no file plans nothing.
    if (bytes.error().code == ENOENT) {
      if (options.install) write();
    } else {
      plan.notes.push_back(
          fmt::format("Left {} alone: can't read it ({}).", path, bytes.error().text()));
    }
    return {};
  }
  // A file without slash::marker is someone else's: install notes it, uninstall leaves it without
  // a word.
  if (bytes->find(slash::marker) == std::string::npos) {
    if (options.install)
      plan.notes.push_back(fmt::format("Left {} alone: it isn't one Kestrune wrote.", path));
    return {};
  }
  if (options.install) {
    // An identical text plans no change, so a repeat install shows nothing for this file.
    if (*bytes != file->text) write();
    return {};
  }
  // On a local-scope uninstall, a file git has committed belongs to the project, so it is kept
  // with a note.
  if (scope == ScopeArg::Local) {
    if (auto note = committed_in_git(folder, file->path, file->label)) {
      plan.notes.push_back(std::move(*note));
      return {};
    }
  }
  // A removal: no contents and no backup.
  plan.changes.push_back(
      Change{file->path, {fmt::format("Removes the {} command: {}", file->label, path)},
             std::nullopt, std::nullopt});
  return {};
}

}  // namespace

void print(std::string_view text) {
  // Writes by size, so the view needn't end in a null; flushed so the text shows before a later
  // prompt.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string reading_error(const fs::path& path, std::string_view error) {
  return fmt::format("reading {}: {}", display(path), error);
}

std::string invalid_json_error(const fs::path& path, std::string_view error) {
  return fmt::format("{} isn't valid JSON, so it wasn't changed: {}", display(path), error);
}

std::expected<void, std::string> refuse_project_links(ScopeArg scope, const fs::path& folder,
                                                      const fs::path& path) {
  // The user scope lies outside any project, so links are allowed there.
  if (scope == ScopeArg::User) return {};
  // The store's refusal text, with the project rule added after it.
  if (auto r = store::refuse_links(folder, path); !r)
    return std::unexpected(fmt::format(
        "{}; Kestrune won't read or write through links in a project", r.error().text()));
  return {};
}

fs::path absolute(const fs::path& path) {
  fs::path full = path;
  // Relative paths are joined to the current folder; if that can't be read, the path stays
  // relative.
  if (!path.native().starts_with('/')) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) full = cwd / path;
  }
  // Tries the longest prefix first: "/a/b/new/f.json" has five parts, so with only /a/b existing,
  // n=5 and n=4 fail, n=3 resolves, and "new" and "f.json" are joined back.
  std::vector<fs::path> parts(full.begin(), full.end());
  for (std::size_t n = parts.size(); n > 0; --n) {
    fs::path lead;
    for (std::size_t i = 0; i < n; ++i) lead /= parts[i];
    char resolved[PATH_MAX];
    if (::realpath(lead.c_str(), resolved) == nullptr) continue;
    fs::path out = resolved;
    for (std::size_t i = n; i < parts.size(); ++i) out /= parts[i];
    return out;
  }
  // Reached only when not even the first part resolves.
  return full;
}

std::optional<std::string> committed_in_git(const fs::path& folder, const fs::path& path,
                                            std::string_view label) {
  const fs::path relative = path.lexically_relative(folder);
  // An empty relative path, or one that starts with "..", lies outside the project, where git has
  // nothing to say.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  child::Options options;
  // Cleared so inherited git variables can't point git at another repository or index.
  options.unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                   "GIT_COMMON_DIR"};
  // The C locale keeps git's messages in the wording matched below.
  options.set = {{"LC_ALL", "C"}};
  // A git that hangs is stopped after 15 seconds.
  options.deadline = std::chrono::seconds(15);
  // ls-tree HEAD prints the path only when the current commit holds it; "--" keeps the path from
  // being read as an option.
  auto git = child::run("git", {"-C", folder.native(), "ls-tree", "HEAD", "--", relative.native()},
                        options);
  // When git can't be run at all, the file counts as not committed.
  if (!git) return std::nullopt;
  if (git->status == 0) {
    // Success with no output means HEAD doesn't hold the path, so it may be removed.
    if (git->out.empty()) return std::nullopt;
    return fmt::format(
        "Left the {} command ({}) alone: it's committed, so it's the project's. Remove it with "
        "--scope project.",
        label, display(path));
  }
  // No repository or no commit yet means nothing is committed, so removal goes on.
  if (git->err.find("not a git repository") != std::string::npos ||
      git->err.find("Not a valid object name HEAD") != std::string::npos)
    return std::nullopt;
  // Any other failure keeps the file and quotes git's error, converted to UTF-8 and trimmed.
  return fmt::format(
      "Left the {} command ({}) alone: git couldn't say whether it's committed, as the "
      "project's would be. If it isn't, remove it with --scope project. What git said:\n{}",
      label, display(path), text::trim(json::to_utf8(git->err)));
}

std::expected<void, std::string> install_command(Provider provider, ScopeArg scope,
                                                 const InstallOptions& options) {
  std::error_code ec;
  // The current folder is the project folder for every scope's paths.
  const fs::path folder = fs::current_path(ec);
  if (ec) return std::unexpected(fmt::format("can't read the current directory: {}", ec.message()));
  Plan plan;
  std::expected<void, std::string> planned;
  // Every provider's planning adds to the one plan.
  switch (provider) {
    case Provider::ClaudeCode: planned = plan_claude(plan, scope, folder, options); break;
    case Provider::Codex: planned = plan_codex(plan, scope, folder, options); break;
    case Provider::Cursor: planned = plan_cursor(plan, scope, folder, options); break;
    // This provider has no hooks: install only adds a note, and uninstall plans nothing for it.
    case Provider::Gemini:
      if (options.install)
        plan.notes.push_back(fmt::format(
            "{} sessions aren't recorded yet: only {} have hooks so far. The command shows the "
            "sessions that are.",
            install::agent_of(provider).name, agents::recorded_names(" and ")));
      break;
  }
  // A planning error stops the run before anything is shown or written.
  if (!planned) return planned;
  // Planned after the agent's files, so the command file's change is applied last.
  if (options.slash_command)
    if (auto r = plan_command_file(plan, provider, scope, folder, options); !r) return r;
  auto applied = show_and_apply(plan.notes, plan.changes, options);
  if (!applied) return std::unexpected(applied.error());
  // When nothing changed, the notices and offers that follow are skipped.
  if (*applied == Applied::Nothing) return {};
  return after_install(provider, scope, options);
}

}  // namespace cli
