#include "cli_watch.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "account.hpp"
#include "autostart.hpp"
#include "diagnostics.hpp"
#include "paths.hpp"
#include "remote_loop.hpp"
#include "remote_site.hpp"
#include "text.hpp"

namespace cli {

std::expected<void, std::string> check_cloud_ready(std::string_view site, bool strict) {
  fmt::print("\nChecking what sharing from the cloud needs:\n");
  if (account::env_token()) strict = true;
  const auto checks = remote::cloud_checks(site);
  bool failed = false;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (i == 1 && !strict) {
      fmt::print("• {} isn't set here, which is fine: it goes in the cloud environment's "
                 "settings.\n",
                 "KESTRUNE_TOKEN");
      continue;
    }
    fmt::print("  {}\n", checks[i].line);
    failed = failed || !checks[i].ok;
  }
  std::fflush(stdout);
  if (failed)
    return std::unexpected(
        "not everything sharing needs is in place (see above), so nothing will be shared yet");
  fmt::print("Everything sharing needs is in place.\n");
  return {};
}

Outcome watch_remote(const WatchRemote& command) {
  if (command.check) {
    if (auto ready = check_cloud_ready(command.url, true); !ready)
      return std::unexpected(ready.error());
    return 0;
  }
  auto data = command.data_dir ? std::optional(*command.data_dir) : paths::data_dir();
  if (!data) return std::unexpected("can't find your home directory");
  if (command.autostarted) {
    // Started at login by a starter that can't pass KESTRUNE_HOME: every
    // session of the given folder, in the background, with no cloud report.
    remote::Options options{*data, command.url, std::nullopt, false, false, true};
    if (auto ran = remote::run(options); !ran) return std::unexpected(ran.error());
    return 0;
  }
  if (command.autostart || command.no_autostart) {
    auto done = command.autostart ? autostart::enable(*data, command.url) : autostart::disable();
    if (!done) return std::unexpected(done.error());
    return 0;
  }
  remote::Options options{*data, command.url, command.session, command.new_share, command.logout,
                          command.background};
  auto loop = [&] { return remote::run(options); };
  // In an agent's cloud a report goes to the account before and after the
  // loop, unless this only logs out.
  auto ran = command.logout ? loop() : diagnostics::share_with_reports(command.url, loop);
  if (!ran) return std::unexpected(ran.error());
  return 0;
}

}  // namespace cli
