// The program's entry: the hook path for `emit`, the command line otherwise.
#include <cstring>

#include "cli.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "emit") == 0) return 0;
  return cli::run(argc, argv);
}
