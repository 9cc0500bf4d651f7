// The parts of the hook path, for its tests.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hook/emit.hpp"

namespace emit {

/// Makes fatal signals log "panic: ..." to emit.log, answer "{}" on standard
/// output when `reply` is set, and exit with status 0.
void install_crash_guard(bool reply);

/// The value of the first "--provider X" or "--provider=X" argument.
std::optional<std::string> provider_arg(std::span<char* const> args);

/// Whether environment variable `name` is "1", "yes" or "true" (ASCII case
/// ignored, no trimming).
bool env_flag(const char* name);

/// "export NAME='value'" and a newline, the value quoted for a POSIX shell.
std::string export_line(std::string_view name, std::string_view value);

}  // namespace emit
