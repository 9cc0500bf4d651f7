// Cursor's hooks (its app, its command-line agent and its cloud agents):
// payloads to drafts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapter/adapter.hpp"

namespace adapter {

/// The adapter of Cursor's hooks. Cursor expects "{}" on standard output.
class Cursor final : public Adapter {
 public:
  std::string_view provider() const override { return "cursor"; }
  std::string_view adapter() const override { return "cursor@1"; }
  std::expected<Translation, std::string> translate(const json::Value& payload,
                                                    bool capture_bodies) const override;
  bool replies_on_stdout() const override { return true; }
  std::optional<Draft> start(const json::Value& payload) const override;
  bool start_if_missing() const override { return true; }
};

namespace cursor {

/// "cursor:{conversation}", or "cursor:{conversation}/{subagent}".
std::string node_id(std::string_view conversation, std::optional<std::string_view> subagent);

}  // namespace cursor
}  // namespace adapter
