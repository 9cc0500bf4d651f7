// Hands each subcommand's parsed options to the module that does its work.
#include "cli/cli.hpp"
#include "cli/command.hpp"
#include "cli/install_entry.hpp"
#include "cli/watch_remote.hpp"
#include "core/paths.hpp"
#include "setup/diagnostics.hpp"
#include "view/live.hpp"
#include "view/server.hpp"

namespace cli {

// install: the install front end.
Outcome handle(const Install& command) {
  return install_entry(command);
}

// uninstall: the install front end.
Outcome handle(const Uninstall& command) {
  return uninstall_entry(command);
}

// tail: the live terminal view.
Outcome handle(const Tail& command) {
  auto data = paths::data_dir();
  if (!data) return std::unexpected(std::string("can't find your home directory"));
  live::Options options{.session = command.session,
                        .stale = stale_threshold(command.stale_minutes),
                        .all = command.all,
                        .ascii = command.ascii};
  if (auto shown = live::run(paths::events_dir(*data), options); !shown)
    return std::unexpected(shown.error());
  return 0;
}

// watch-remote: the sharing client and its loop.
Outcome handle(const WatchRemote& command) {
  return watch_remote(command);
}

// diagnostics: the checks and their report.
Outcome handle(const Diagnostics& command) {
  return diagnostics::command({command.url, command.json, command.report});
}

// view: the local web viewer.
Outcome handle(const View& command) {
  auto data = paths::data_dir();
  if (!data) return std::unexpected("can't find your home directory");
  auto served = view::run({paths::events_dir(*data), stale_threshold(command.stale_minutes),
                           command.port, command.open});
  if (!served) return std::unexpected(served.error());
  return 0;
}

}  // namespace cli
