#include "hook/adapter/providers.hpp"

#include "hook/adapter/claude_code.hpp"
#include "hook/adapter/codex.hpp"
#include "hook/adapter/cursor.hpp"

namespace adapter {

const Adapter* for_provider(std::string_view name) {
  static const ClaudeCode claude_code;
  static const Codex codex;
  static const Cursor cursor;
  if (name == "claude-code" || name == "claude") return &claude_code;
  if (name == "codex") return &codex;
  if (name == "cursor") return &cursor;
  return nullptr;
}

}  // namespace adapter
