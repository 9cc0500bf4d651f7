// The program's entry: the hook path for `emit`, the command line otherwise.
#include <cstring>
#include <span>

#include "cli/cli.hpp"
#include "hook/emit.hpp"

int main(int argc, char** argv) {
  // The hook path is handed over before anything else is set up.
  if (argc > 1 && std::strcmp(argv[1], "emit") == 0)
    emit::run_and_exit(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  return cli::run(argc, argv);
}
