#include "cli_watch.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "account.hpp"
#include "autostart.hpp"
#include "paths.hpp"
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
  if (command.autostarted)
    return std::unexpected("starting `watch-remote` at login is not built yet");
  if (command.autostart || command.no_autostart) {
    auto done = command.autostart ? autostart::enable(*data, command.url) : autostart::disable();
    if (!done) return std::unexpected(done.error());
    return 0;
  }
  if (command.logout) {
    std::string_view site = command.url;
    while (site.ends_with('/')) site.remove_suffix(1);
    if (auto out = account::logout(*data, site); !out) return std::unexpected(out.error());
    return 0;
  }
  return std::unexpected("sharing with `watch-remote` is not built yet");
}

}  // namespace cli
