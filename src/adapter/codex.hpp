// Codex's hooks: payloads to drafts.
#pragma once

#include <string>
#include <string_view>

#include "adapter/adapter.hpp"

namespace adapter {

/// The adapter of Codex's hooks.
class Codex final : public Adapter {
 public:
  std::string_view provider() const override { return "codex"; }
  std::string_view adapter() const override { return "codex@1"; }
  std::expected<Translation, std::string> translate(const json::Value& payload,
                                                    bool capture_bodies) const override;
};

}  // namespace adapter
