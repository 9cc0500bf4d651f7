/*
 * Reads strings and booleans out of parsed JSON along short paths for the hook adapters, and
 * builds the draft recorded for a hook no adapter translates. json_at steps through objects by key
 * and arrays by decimal index; json_bool_at steps through object keys only. Any step that misses
 * gives none.
 */
#include "hook/adapter/adapter.hpp"

#include <charconv>

namespace adapter {

namespace {

/// The array index a path step names: ASCII digits, optionally after one
/// "+", at least one digit, fitting in 64 bits.
std::optional<std::uint64_t> index_step(std::string_view step) {
  // "+5" and "007" give 5 and 7; "", "+" and "-1" give none.
  if (!step.empty() && step.front() == '+') step.remove_prefix(1);
  if (step.empty()) return std::nullopt;
  for (char c : step)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), n);
  // Catches values above the 64-bit range, which pass the digit check.
  if (ec != std::errc() || end != step.data() + step.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string_view> json_at(const json::Value& value,
                                        std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view step : path) {
    // A scalar reached while steps remain gives none; e.g. questions, 0, question picks the first
    // question's text.
    if (at->is_array()) {
      auto index = index_step(step);
      if (!index || *index >= at->size()) return std::nullopt;
      at = &(*at)[static_cast<std::size_t>(*index)];
    } else if (at->is_object()) {
      at = json::member(*at, step);
      if (at == nullptr) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  const std::string* text = json::string_at(*at);
  // Empty strings count as absent, and an empty path tests `value` itself.
  if (text == nullptr || text->empty()) return std::nullopt;
  return std::string_view(*text);
}

std::optional<bool> json_bool_at(const json::Value& value,
                                 std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view step : path) {
    at = json::member(*at, step);
    if (at == nullptr) return std::nullopt;
  }
  // Only a real boolean counts; 1 or "true" give none.
  if (!at->is_boolean()) return std::nullopt;
  return at->get<bool>();
}

Draft unknown_hook(std::string node, std::string_view hook_name, const json::Value& payload) {
  json::Value data = json::Value::object();
  data["hook_event_name"] = std::string(hook_name);
  // tool_name is written as an explicit null when the payload has no non-empty string there.
  if (auto tool = json_at(payload, {"tool_name"}))
    data["tool_name"] = std::string(*tool);
  else
    data["tool_name"] = nullptr;
  return Draft::make(std::move(node), event::Payload(event::Payload::Unknown{std::move(data)}));
}

}  // namespace adapter
