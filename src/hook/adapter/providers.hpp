// The agents the hook path knows, by the names `--provider` takes.
#pragma once

#include <string_view>

#include "hook/adapter/adapter.hpp"

namespace adapter {

/// The adapter for a `--provider` value ("claude-code", "claude", "codex",
/// "cursor"; exact), or nullptr.
const Adapter* for_provider(std::string_view name);

}  // namespace adapter
