// Where the program keeps its files and how it names them, and how it finds
// programs on this computer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paths {

/// The data folder: $KESTRUNE_HOME when set and not empty (as given), else
/// ".kestrune" in the home folder; none when no home folder is known. Never
/// creates or checks the folder.
std::optional<std::filesystem::path> data_dir();

/// The folder of the event logs inside the data folder `data`.
std::filesystem::path events_dir(const std::filesystem::path& data);

/// The home folder: $HOME when set and not empty, else the user database's
/// home folder of the real user; none when neither is known.
std::optional<std::filesystem::path> home_dir();

/// The name of a session's log without ".jsonl": both parts cleaned by
/// file_key_part and joined as "{provider}-{id}".
std::string file_key(std::string_view provider, std::string_view id);

/// `text` with every character other than an ASCII letter, digit or "-"
/// (a multi-byte character included) replaced by one "_".
std::string file_key_part(std::string_view text);

/// The entries of `folder` in listing order; empty when it can't be listed
/// (a path holding a NUL byte never can).
/// An entry that can't be read ends the listing with what was read so far.
std::vector<std::filesystem::path> list_dir(const std::filesystem::path& folder);

/// The first executable regular file named `name` in an absolute folder of
/// $PATH, or none.
std::optional<std::filesystem::path> find_program(std::string_view name);

/// `folder`/`name` when it is (after following links) a regular file with an
/// execute bit set, else none.
std::optional<std::filesystem::path> executable_in(const std::filesystem::path& folder,
                                                   std::string_view name);

/// The places where the ChatGPT app may be installed, preferred first; not
/// checked for existence.
std::vector<std::filesystem::path> chatgpt_apps();

/// The Codex program inside the first installed ChatGPT app, or none.
std::optional<std::filesystem::path> codex_in_apps();

}  // namespace paths
