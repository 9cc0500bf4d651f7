// The shell reader's tokenizer and word-level helpers, which its own file
// shares and its tests check one by one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hook/adapter/shell.hpp"

namespace adapter::shell {

/// One simple command of a line: its words after quote removal, and whether
/// an "&" runs it in the background without a later `wait` reclaiming it.
struct SimpleCommand {
  std::vector<std::string> words;
  bool background = false;

  bool operator==(const SimpleCommand&) const = default;
};

/// The simple commands of `line` in the order in which they end (so the
/// commands of a substitution come before the command holding it). Never fails.
std::vector<SimpleCommand> commands_in(std::string_view line);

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

}  // namespace adapter::shell
