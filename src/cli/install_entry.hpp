// `kestrune install` and `uninstall` as the command line hands them over.
#pragma once

#include "cli/command.hpp"

namespace cli {

/// Runs `kestrune install` with the parsed options.
Outcome install_entry(const Install& command);

/// Runs `kestrune uninstall` with the parsed options.
Outcome uninstall_entry(const Uninstall& command);

}  // namespace cli
