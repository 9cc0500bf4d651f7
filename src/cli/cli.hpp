// The command line: parses the arguments and runs the chosen subcommand.
// What the commands share is in graph/choice.hpp, which this includes for
// them.
#pragma once

#include "graph/choice.hpp"

namespace cli {

/// Runs the subcommand named by the arguments; returns the exit status.
int run(int argc, char** argv);

}  // namespace cli
