// What the hook path knows of a coding agent: the Adapter interface, the
// drafts it produces, and the small JSON path readers every adapter uses.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.hpp"
#include "core/json.hpp"

namespace adapter {

/// One event before stamping.
using Draft = event::Draft;

/// A translated hook: the session's log key and the drafts to append to it.
struct Translation {
  std::string log_key;
  std::vector<Draft> drafts;
};

/// The per-agent hook interface. Implementations are stateless constants.
class Adapter {
 public:
  virtual ~Adapter() = default;
  /// The provider name written into node ids, log keys and sources.
  virtual std::string_view provider() const = 0;
  /// The adapter tag written into sources ("claude-code@1").
  virtual std::string_view adapter() const = 0;
  /// The log key and drafts of one hook payload, or an error message.
  virtual std::expected<Translation, std::string> translate(const json::Value& payload,
                                                            bool capture_bodies) const = 0;
  /// The environment variable naming a file for export lines, if any.
  virtual std::optional<std::string_view> env_file() const { return std::nullopt; }
  /// Whether the agent's hooks expect "{}" on standard output.
  virtual bool replies_on_stdout() const { return false; }
  /// A session-start draft made from any payload, if the agent supplies one.
  virtual std::optional<Draft> start(const json::Value&) const { return std::nullopt; }
  /// Whether to ask `start` when a hook has no session start and no log exists.
  virtual bool start_if_missing() const { return false; }
};

/// The non-empty text at `path` (object keys, or array indexes written in
/// decimal) inside `value`, or none.
std::optional<std::string_view> json_at(const json::Value& value,
                                        std::initializer_list<std::string_view> path);

/// The boolean at a path of one or two object keys inside `value`, or none.
std::optional<bool> json_bool_at(const json::Value& value,
                                 std::initializer_list<std::string_view> path);

/// The "unknown" draft recorded for a hook an adapter doesn't translate:
/// {"hook_event_name": name, "tool_name": the payload's tool name or null}.
Draft unknown_hook(std::string node, std::string_view hook_name, const json::Value& payload);

}  // namespace adapter
