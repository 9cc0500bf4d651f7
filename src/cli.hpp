// The command line: parses the arguments and runs the chosen subcommand.
#pragma once

namespace cli {

/// Runs the subcommand named by the arguments; returns the exit status.
int run(int argc, char** argv);

}  // namespace cli
