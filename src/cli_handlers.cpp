// Hands each subcommand's parsed options to the module that does its work.
// A subcommand whose module isn't built yet says so.
#include <fmt/format.h>

#include "cli_command.hpp"
#include "cli_watch.hpp"

namespace cli {

namespace {

Outcome not_built(std::string_view name) {
  return std::unexpected(fmt::format("`{}` is not built yet", name));
}

}  // namespace

// install: the install front end.
Outcome handle(const Install&) {
  return not_built("install");
}

// uninstall: the install front end.
Outcome handle(const Uninstall&) {
  return not_built("uninstall");
}

// tail: the live terminal view.
Outcome handle(const Tail&) {
  return not_built("tail");
}

// watch-remote: the sharing client and its loop.
Outcome handle(const WatchRemote& command) {
  return watch_remote(command);
}

// diagnostics: the checks and their report.
Outcome handle(const Diagnostics&) {
  return not_built("diagnostics");
}

// view: the local web viewer.
Outcome handle(const View&) {
  return not_built("view");
}

}  // namespace cli
