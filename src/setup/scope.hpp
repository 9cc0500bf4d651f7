// Which agent and which scope an install acts on: the value lists that the
// command line offers for `install` and `uninstall`.
#pragma once

namespace install {

/// The coding agent that `install` and `uninstall` act on, in list order.
enum class Provider { ClaudeCode, Codex, Gemini, Cursor };

/// Where `install` and `uninstall` act, in list order.
enum class ScopeArg { User, Project, Local };

}  // namespace install
