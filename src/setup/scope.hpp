// Which agent and which scope an install acts on: the value lists that the
// command line offers for `install` and `uninstall`.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/agents.hpp"

namespace install {

/// The coding agent that `install` and `uninstall` act on: one for each row
/// of agents::all, in its order (the command line's value is the row's
/// position).
enum class Provider { ClaudeCode, Codex, Gemini, Cursor };

/// The registry's row of `provider`.
constexpr const agents::Agent& agent_of(Provider provider) {
  return agents::all[static_cast<std::size_t>(provider)];
}

static_assert(agents::all.size() == 4 && &agent_of(Provider::ClaudeCode) == &agents::claude_code &&
                  &agent_of(Provider::Codex) == &agents::codex &&
                  &agent_of(Provider::Gemini) == &agents::gemini &&
                  &agent_of(Provider::Cursor) == &agents::cursor,
              "install::Provider follows the order of agents::all");

/// The provider name of `provider`: "claude-code", "codex", "gemini", "cursor".
constexpr std::string_view provider_name(Provider provider) { return agent_of(provider).provider; }

/// Where `install` and `uninstall` act, in list order.
enum class ScopeArg { User, Project, Local };

}  // namespace install
