// `kestrune run -- COMMAND...`: runs any command as a node of the graph,
// linked to whatever started it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace run {

/// Runs `command` (program first) as a "run:" session named `name` (else the
/// program's name); returns the exit status to end with: the child's status,
/// 128 plus a signal, 127 when not found, 126 when it can't start, 2 when no
/// command was given.
int run(const std::vector<std::string>& command, const std::optional<std::string>& name);

}  // namespace run
