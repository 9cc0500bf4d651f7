// Reading agents' shell command lines: a tokenizer that lists the simple
// commands of a line (inside substitutions, subshells, lists and pipelines)
// with their words after quote removal and a background mark, the word-level
// helpers that see through wrapper programs such as `env`, `sudo` or
// `timeout`, and the check whether a line starts another coding agent. The
// tokenizer and the word-level helpers are declared for the tests in
// shell_internal.hpp.
//
// Nothing here runs anything or reads files: every function is a pure
// function of its arguments. The line comes from an agent's tool call and may
// be large or malformed; the tokenizer makes one pass over it (plus a bounded
// look-ahead for arithmetic), keeps its nesting on the heap, and never fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace adapter::shell {

/// A coding agent that a command line starts.
struct Launch {
  std::string program;     // the matched name, or the program given to `kestrune run --`
  bool background = false; // the launching command runs in the background
  bool via_run = false;    // started through `kestrune run ... -- program`

  bool operator==(const Launch&) const = default;
};

/// The program name of a command word: the part after the last "/" or "\",
/// less a final ".exe", ".cmd" or ".bat" in any ASCII case.
std::string program_name(std::string_view word);

/// The first simple command of `command` that launches a coding agent named in
/// agents::programs or `extra` (management subcommands and help or version
/// queries excepted), or a program run through `kestrune run --`.
std::optional<Launch> agent_launch(std::string_view command,
                                   std::span<const std::string> extra);

/// The extra agent names of a comma-separated list: pieces trimmed of Unicode
/// white space, empty ones dropped; an absent value gives none.
std::vector<std::string> extra_commands(std::optional<std::string_view> value);

}  // namespace adapter::shell
