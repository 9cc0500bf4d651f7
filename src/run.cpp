/*
 * Prints to standard error and returns 2 for an empty command, else 126; the name is ignored.
 */
#include "run.hpp"

#include <cstdio>

namespace run {

int run(const std::vector<std::string>& command, const std::optional<std::string>&) {
  if (command.empty()) {
    std::fputs("kestrune run: give a command to run, after --\n", stderr);
    return 2;
  }
  std::fputs("kestrune run: not available yet\n", stderr);
  return 126;
}

}  // namespace run
