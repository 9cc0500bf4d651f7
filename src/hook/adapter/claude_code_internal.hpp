// The parts of Claude Code's adapter that only its tests ask for.
#pragma once

#include <string_view>

#include "hook/adapter/claude_code.hpp"

namespace adapter::claude_code {

/// Whether a transcript text names a background command whose end notice
/// ("<task-id>...</task-id>") appears on none of its lines.
bool background_commands_running(std::string_view text);

}  // namespace adapter::claude_code
