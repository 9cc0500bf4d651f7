// The `watch-remote` subcommand's forms, and the check of what sharing from
// an agent's cloud needs, which `install --cloud` runs too.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli_command.hpp"

namespace cli {

/// Prints whether the site `site` can be reached and $KESTRUNE_TOKEN is a
/// login it knows; fails when a check that counts failed. Without `strict`
/// an unset token counts only when it is set.
std::expected<void, std::string> check_cloud_ready(std::string_view site, bool strict);

/// Runs one form of `watch-remote`.
Outcome watch_remote(const WatchRemote& command);

}  // namespace cli
