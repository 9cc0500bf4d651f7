// Running another program for its answer: found by name on PATH, given an
// empty standard input, its output captured, and stopped when it overruns
// its deadline. Every program the program waits for is run this way.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace child {

/// How to run one program.
struct Options {
  std::vector<std::string> unset;                        // removed from its environment
  std::vector<std::pair<std::string, std::string>> set;  // added to it, replacing
  std::chrono::milliseconds deadline{10'000};            // then it is killed
};

/// What a finished program left.
struct Output {
  int status = 0;   // its exit status, or 128 plus the signal that ended it
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written
};

/// Runs `program` (looked up on PATH unless it holds a "/") with `args`,
/// asking every 50 ms whether it has ended. Fails with the system's message
/// when it can't be started, with "it can't be given a NUL byte" when the
/// program, an argument or a variable set holds one (the system would cut
/// it there), or with "it didn't finish within {} seconds" when it was
/// killed (with what it started) at the deadline. The kill reaches the
/// program's process group: a process it started that puts itself in a
/// session or group of its own (setsid) is not killed, and goes on running.
std::expected<Output, std::string> run(std::string_view program,
                                       const std::vector<std::string>& args,
                                       const Options& options = {});

}  // namespace child
