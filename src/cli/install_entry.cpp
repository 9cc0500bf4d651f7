// `kestrune install` and `uninstall`: the command line's options handed to
// the install front end.
#include "cli/install_entry.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/site.hpp"
#include "core/store.hpp"
#include "setup/install_front.hpp"

namespace cli {

namespace {

// Whether `--cloud` installs `provider`'s hooks for its cloud when given
// `scope`: Codex's go to its home in the cloud, the others' to a project's
// settings.
bool cloud_at(Provider provider, ScopeArg scope) {
  switch (provider) {
    case Provider::ClaudeCode:
    case Provider::Cursor: return scope != ScopeArg::Local;
    case Provider::Codex: return scope == ScopeArg::User;
    case Provider::Gemini: return false;
  }
  return false;
}

}  // namespace

Outcome install_entry(const Install& command) {
  ScopeArg scope = command.scope;
  if (command.cloud) {
    if (!cloud_at(command.provider, scope))
      return std::unexpected(
          "--cloud is for Claude Code or Cursor, in a project's settings (--scope project), or "
          "for Codex, in its cloud environment's setup script");
    if (command.provider == Provider::Codex) {
      const char* home = std::getenv("CODEX_HOME");
      if (home == nullptr || *home == '\0') {
        if (!store::folder_at("/opt/codex"))
          return std::unexpected(fmt::format(
              "install codex --cloud is for the setup script of a Codex cloud environment ({}), "
              "where Codex is in {}; it isn't here. On a computer, use `kestrune install codex`.",
              site::codex_cloud, "/opt/codex"));
        // No other thread runs yet.
        ::setenv("CODEX_HOME", "/opt/codex", 1);
      }
    } else {
      scope = ScopeArg::Project;
    }
  }
  InstallOptions options{command.command, command.dry_run, command.yes,
                         !command.cloud && !command.no_slash_command, true, command.cloud};
  if (auto r = install_command(command.provider, scope, options); !r)
    return std::unexpected(r.error());
  return 0;
}

Outcome uninstall_entry(const Uninstall& command) {
  InstallOptions options{std::nullopt, command.dry_run, command.yes, true, false, false};
  if (auto r = install_command(command.provider, command.scope, options); !r)
    return std::unexpected(r.error());
  return 0;
}

}  // namespace cli
