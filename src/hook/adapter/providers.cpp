/*
 * Keeps one instance of each of the three adapters as function-local statics, built on first use,
 * and answers a `--provider` name by scanning them for an exact provider() match; an unknown name
 * gives nullptr.
 */
#include "hook/adapter/providers.hpp"

#include <array>

#include "core/agents.hpp"
#include "hook/adapter/claude_code.hpp"
#include "hook/adapter/codex.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/providers_internal.hpp"

namespace adapter {

std::span<const Adapter* const> adapters() {
  static const ClaudeCode claude_code;
  static const Codex codex;
  static const Cursor cursor;
  // The pointers refer to the statics above, so the returned span stays valid for the program's
  // life.
  static constexpr std::array<const Adapter*, 3> all = {&claude_code, &codex, &cursor};
  return all;
}

const Adapter* for_provider(std::string_view name) {
  // `--provider` takes Claude Code by its program's name too ("claude").
  if (name == agents::claude_code.program) name = agents::claude_code.provider;
  for (const Adapter* adapter : adapters())
    if (adapter->provider() == name) return adapter;
  return nullptr;
}

}  // namespace adapter
