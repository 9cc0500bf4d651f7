// The `watch-remote` subcommand's forms.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace cli {


/// Runs one form of `watch-remote`.
Outcome watch_remote(const WatchRemote& command);

}  // namespace cli
