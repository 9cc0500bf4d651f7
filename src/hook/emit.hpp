// The hook path: `kestrune emit --provider NAME` with a hook's JSON payload
// on standard input. It records the hook's events and never fails the agent.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "hook/adapter/adapter.hpp"

namespace emit {

/// Runs the hook path for the arguments after "emit" and ends the process
/// with status 0, whatever happens (a crash included).
[[noreturn]] void run_and_exit(std::span<char* const> args);

/// Makes fatal signals log "panic: ..." to emit.log, answer "{}" on standard
/// output when `reply` is set, and exit with status 0.
void install_crash_guard(bool reply);

/// Records one hook call: reads standard input, translates, links, stamps and
/// appends. Returns the message to log when something went wrong.
std::expected<void, std::string> run(std::span<char* const> args);

/// The value of the first "--provider X" or "--provider=X" argument.
std::optional<std::string> provider_arg(std::span<char* const> args);

/// Whether environment variable `name` is "1", "yes" or "true" (ASCII case
/// ignored, no trimming).
bool env_flag(const char* name);

/// Appends "{time} {message}" to the data folder's emit.log; never fails.
void log_error(std::string_view message);

/// Logs a crash as "panic: {description}".
void log_panic(std::string_view description);

/// "export NAME='value'" and a newline, the value quoted for a POSIX shell.
std::string export_line(std::string_view name, std::string_view value);

}  // namespace emit
