#include "cli.hpp"

#include <cstdio>

namespace cli {

int run(int, char**) {
  std::fputs("usage: kestrune <command> [options]\n", stdout);
  return 0;
}

}  // namespace cli
