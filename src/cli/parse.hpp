// The command line's parser: one table of subcommands and their options,
// turned into a `Command`, or into the help, version or usage error that ends
// the process instead.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command.hpp"

namespace cli {

/// An invocation that ends without a handler: what to print on standard
/// output and standard error, and the exit status (0 for help and version,
/// 2 for a usage error).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

/// Whether the texts written to standard output and to standard error get
/// terminal colours.
struct Colours {
  bool out = false;
  bool err = false;
};

/// Parses the arguments after the program's name into a command, or the
/// text and status that end the process. `program` is the name that usage
/// lines show. No arguments at all give the top-level short help.
std::variant<Command, Exit> parse(std::string_view program, std::span<const char* const> args,
                                  Colours colours = {});

}  // namespace cli
