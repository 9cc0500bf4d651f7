// The hook path: `kestrune emit --provider NAME` with a hook's JSON payload
// on standard input. It records the hook's events and never fails the agent.
// Its parts, for its tests, are in emit_internal.hpp.
#pragma once

#include <expected>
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

/// Records one hook call: reads standard input, translates, links, stamps and
/// appends. Returns the message to log when something went wrong.
std::expected<void, std::string> run(std::span<char* const> args);

/// Appends "{time} {message}" to the data folder's emit.log; never fails.
void log_error(std::string_view message);

/// Logs a crash as "panic: {description}".
void log_panic(std::string_view description);

}  // namespace emit
