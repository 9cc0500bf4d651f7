// Process identity and lineage.
//
// A pid alone does not name a process, since the system reuses pids; a
// process is named by its pid together with its start time, written as the
// identity text "{pid}@{start}". This module reads process records from the
// system's process table, walks a process's ancestors, tells whether an
// identity text still names a running process, finds the coding agent that
// ran a hook, and reads a process's full command line.
//
// Nothing here reports an error: a process that is gone or may not be
// inspected gives none, false or an empty list.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace process {

/// One running process.
struct Process {
  std::string name;         // its command name
  std::uint64_t start = 0;  // start time, microseconds since 1970-01-01 UTC
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;

  /// The identity text "{pid}@{start}" in decimal, e.g. "42@170".
  std::string identity() const;
  /// Whether the name is a shell or a wrapper that runs other programs
  /// (case-insensitive, ignoring a ".exe" suffix and a login shell's "-").
  bool is_shell() const;

  bool operator==(const Process&) const = default;
};

/// The most entries a lineage holds.
inline constexpr std::size_t max_lineage = 16;

/// A source of process records; the system's table by default, a fake in
/// tests.
class Table {
 public:
  virtual ~Table() = default;
  /// The record of `pid`, or none when it cannot be read.
  virtual std::optional<Process> get(std::uint32_t pid) = 0;
};

/// The agent that ran a hook and the agent's own ancestors, nearest first.
struct Agent {
  Process process;
  std::vector<Process> ancestors;

  bool operator==(const Agent&) const = default;
};

/// The record of the running process `pid`, or none when it cannot be read
/// (gone, not inspectable, or pid above 2^31-1).
std::optional<Process> info(std::uint32_t pid);

/// The text of a fixed-size byte field: the bytes before the first NUL (all
/// of them without one), invalid UTF-8 replaced by U+FFFD.
std::string c_string(std::span<const char> field);

/// `pid` and its ancestors, nearest first, at most `max_lineage` entries;
/// never pid 0 or 1, never a pid twice, and never a supposed parent that
/// started after its child. Empty when `pid` is 0 or 1 or cannot be read.
std::vector<Process> lineage(std::uint32_t pid);
/// lineage() over the given table.
std::vector<Process> lineage(std::uint32_t pid, Table& table);

/// None when `text` is not an identity text; false when no process with its
/// pid runs; otherwise whether that process started at exactly its start time.
std::optional<bool> alive(std::string_view text);
/// alive() over the given table.
std::optional<bool> alive(std::string_view text, Table& table);

/// The agent that ran the calling process: the nearest ancestor that is not
/// a shell, with that agent's ancestors; none when there is no such process.
std::optional<Agent> agent_of_this_hook();
/// agent_of_this_hook() for the process `self` over the given table.
std::optional<Agent> agent_of(std::uint32_t self, Table& table);

/// Starts the program `argv[0]`, found on $PATH, in a session of its own
/// with input and output on /dev/null, and doesn't wait for it (nothing is
/// left to reap); the error number when it can't be started (EINVAL when
/// an argument holds a NUL byte).
std::expected<void, int> start_detached(const std::vector<std::string>& argv);

/// How long `ps` may take before it is killed and command_line gives none.
inline constexpr std::chrono::seconds ps_deadline{3};

/// The full command line of `pid` as `ps -ww -o command= -p PID` prints it,
/// trimmed; none when `ps` cannot run, fails, prints nothing or overruns
/// ps_deadline. Starts a process: not for the hook's hot path.
std::optional<std::string> command_line(std::uint32_t pid);

}  // namespace process
