#include "cli/watch_remote.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "setup/autostart.hpp"
#include "setup/diagnostics.hpp"
#include "setup/install_front.hpp"
#include "share/account.hpp"
#include "share/client.hpp"
#include "share/loop.hpp"

namespace cli {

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
  // loop, unless this only logs out, or the site is one the login may not go
  // to: the loop then ends at once saying why, and the reports, which carry
  // the login, couldn't be sent there either.
  const bool reports = !command.logout && remote::sends_privately(command.url);
  auto ran = reports ? diagnostics::share_with_reports(command.url, loop) : loop();
  if (!ran) return std::unexpected(ran.error());
  return 0;
}

}  // namespace cli
