// Reading agents' shell command lines: a tokenizer that lists the simple
// commands of a line (inside substitutions, subshells, lists and pipelines)
// with their words after quote removal and a background mark, the word-level
// helpers that see through wrapper programs such as `env`, `sudo` or
// `timeout`, and the check whether a line starts another coding agent.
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

/// One simple command of a line: its words after quote removal, and whether
/// an "&" runs it in the background without a later `wait` reclaiming it.
struct SimpleCommand {
  std::vector<std::string> words;
  bool background = false;

  bool operator==(const SimpleCommand&) const = default;
};

/// A coding agent that a command line starts.
struct Launch {
  std::string program;     // the matched name, or the program given to `kestrune run --`
  bool background = false; // the launching command runs in the background
  bool via_run = false;    // started through `kestrune run ... -- program`

  bool operator==(const Launch&) const = default;
};

/// The simple commands of `line` in the order in which they end (so the
/// commands of a substitution come before the command holding it). Never fails.
std::vector<SimpleCommand> commands_in(std::string_view line);

/// The program name of a command word: the part after the last "/" or "\",
/// less a final ".exe", ".cmd" or ".bat" in any ASCII case.
std::string program_name(std::string_view word);

/// The first of `names` equal to the word's program name; the comparison
/// ignores ASCII case only when a Windows ending was removed. The view points
/// into `names`.
std::optional<std::string_view> name_in(std::string_view word,
                                        std::span<const std::string_view> names);
std::optional<std::string_view> name_in(std::string_view word,
                                        std::span<const std::string> names);

/// The tail of a simple command's words that starts at its real program,
/// past assignments, leading reserved words and wrapper programs with their
/// options; empty when there is none (also for `command -v`).
std::vector<std::string> skip_wrappers(std::span<const std::string> words);

/// Whether the text before the word's first "=" is a shell name.
bool is_assignment(std::string_view word);

/// Whether the word is a name followed by "=" or "+=" and nothing else, so
/// that a "(" after it opens an array.
bool is_array_start(std::string_view word);

/// Whether `text`, the text after an opening "((" or "$((", closes as
/// arithmetic with "))" within 1,024 characters and holds no "$(" or backquote.
bool is_arithmetic(std::string_view text);

/// The first simple command of `command` that launches a coding agent named in
/// agents::programs or `extra` (management subcommands and help or version
/// queries excepted), or a program run through `kestrune run --`.
std::optional<Launch> agent_launch(std::string_view command,
                                   std::span<const std::string> extra);

/// The extra agent names of a comma-separated list: pieces trimmed of Unicode
/// white space, empty ones dropped; an absent value gives none.
std::vector<std::string> extra_commands(std::optional<std::string_view> value);

}  // namespace adapter::shell
