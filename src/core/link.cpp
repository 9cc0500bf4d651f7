/*
 * Finds this process's parent node from its environment, and builds the variables and traceparent
 * passed to child processes. parent_in reads KESTRUNE_PARENT, then tries each agent in agents::all
 * order. The first agent whose link variables yield a node id decides the result; otherwise the
 * KESTRUNE_PARENT value is used. Either candidate is trimmed and checked by parent_from.
 * for_children writes the matching variables for children, and traceparent derives its ids from an
 * FNV-1a hash of the node id.
 */
#include "core/link.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The trimmed `value` when it is a usable agent id, else none.
std::optional<std::string_view> usable_id(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view id = text::trim(*value);
  // After trimming, an id must be 1 to 128 characters of ASCII letters, digits, underscore or
  // hyphen, so "a b" and "é" both fail.
  if (id.empty() || id.size() > 128) return std::nullopt;
  bool ok = std::all_of(id.begin(), id.end(), [](char c) {
    return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
  if (!ok) return std::nullopt;
  return id;
}

constexpr std::string_view parent_variable = "KESTRUNE_PARENT";
constexpr std::string_view trace_variable = "TRACEPARENT";

// The variable `name` of this process's environment, as LinkEnv gives it.
std::optional<std::string_view> here(std::string_view name) {
  return text::utf8_env(std::string(name).c_str());
}

// The node id that `agent`'s variables in `env` name, unless they are unset,
// unusable or KESTRUNE_PARENT (`parent`) was set inside that same session
// (so it is the nearer parent).
std::optional<std::string> agent_parent(const agents::Agent& agent, const link::LinkEnv& env,
                                        std::optional<std::string_view> parent) {
  if (agent.link.id.empty()) return std::nullopt;
  auto id = usable_id(env(agent.link.id));
  if (!id) return std::nullopt;
  // When KESTRUNE_PARENT is set and the agent's marker holds this same session id, that variable
  // was set inside the session, so the agent yields nothing and KESTRUNE_PARENT is used instead.
  if (auto marker = env(agent.link.marker); parent && marker && text::trim(*marker) == *id)
    return std::nullopt;
  // The session runs below the outer one when their ids differ.
  auto outer = agent.link.outer.empty() ? std::nullopt : usable_id(env(agent.link.outer));
  // With outer "s1" and id "s2" the node is named from "s1/s2"; when the ids are equal or there is
  // no outer id, it is named from "s2" alone.
  return outer && *outer != *id ? agents::node_id(agent, fmt::format("{}/{}", *outer, *id))
                                : agents::node_id(agent, *id);
}

bool has_control(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = text::char_at(s, 0);
    // Checks code points from char_at, so C0 controls, DEL and C1 controls are caught even inside
    // multibyte text.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    s.remove_prefix(len);
  }
  return false;
}

bool well_formed_node_id(std::string_view id) {
  // A node id is "provider:rest". The provider uses lower-case letters, digits and hyphens, and
  // must not start with a hyphen. The rest must be non-empty with no leading, trailing or doubled
  // slash: "x:a/b" passes, while "x:/a" and "X:a" fail.
  if (id.size() > 300) return false;
  std::size_t colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view provider = id.substr(0, colon);
  if (!is_lower(provider.front()) && !is_digit(provider.front())) return false;
  if (!std::all_of(provider.begin(), provider.end(),
                   [](char c) { return is_lower(c) || is_digit(c) || c == '-'; }))
    return false;
  std::string_view rest = id.substr(colon + 1);
  if (rest.empty() || rest.front() == '/' || rest.back() == '/' ||
      rest.find("//") != std::string_view::npos)
    return false;
  return !has_control(id);
}

// Whether `s` is `n` lower-case hexadecimal digits.
bool is_hex(std::string_view s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

// The trace id of `incoming` when it is a valid traceparent, else none.
std::optional<std::string_view> incoming_trace_id(std::string_view incoming) {
  incoming = text::trim(incoming);
  // Exactly three dashes split the value into version, trace id, parent id and flags.
  if (std::count(incoming.begin(), incoming.end(), '-') != 3) return std::nullopt;
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    std::size_t dash = incoming.find('-');
    parts[i] = incoming.substr(0, dash);
    incoming.remove_prefix(dash + 1);
  }
  parts[3] = incoming;
  auto all_zero = [](std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; };
  // A version of "ff" and all-zero trace or parent ids are refused.
  if (!is_hex(parts[0], 2) || parts[0] == "ff") return std::nullopt;
  if (!is_hex(parts[1], 32) || all_zero(parts[1])) return std::nullopt;
  if (!is_hex(parts[2], 16) || all_zero(parts[2])) return std::nullopt;
  if (!is_hex(parts[3], 2)) return std::nullopt;
  return parts[1];
}

}  // namespace

std::optional<std::string> link::parent_here(std::string_view own_id) {
  return parent_in(here, own_id);
}

std::optional<std::string> link::parent_in(const LinkEnv& env, std::string_view own_id) {
  const std::optional<std::string_view> parent = env(parent_variable);
  for (const agents::Agent& agent : agents::all)
    if (auto node = agent_parent(agent, env, parent)) return parent_from(*node, own_id);
  return parent_from(parent, own_id);
}

std::vector<std::pair<std::string_view, std::string>> link::for_children(std::string_view node,
                                                                         std::string_view trace) {
  std::vector<std::pair<std::string_view, std::string>> out;
  out.emplace_back(parent_variable, node);
  for (const agents::Agent& agent : agents::all)
    if (!agent.link.id.empty())
      out.emplace_back(agent.link.marker, here(agent.link.id).value_or(""));
  out.emplace_back(trace_variable, trace);
  return out;
}

std::optional<std::string> link::parent_from(std::optional<std::string_view> candidate,
                                             std::string_view own_id) {
  if (!candidate) return std::nullopt;
  std::string_view id = text::trim(*candidate);
  // A process is never its own parent.
  if (!json::valid_utf8(id) || !well_formed_node_id(id) || id == own_id) return std::nullopt;
  return std::string(id);
}

bool link::valid_id(std::string_view id) { return usable_id(id).has_value(); }

std::string link::traceparent(std::string_view node_id, std::optional<std::string_view> incoming) {
  std::uint64_t hash = fnv1a(node_id);
  std::optional<std::string_view> trace = incoming ? incoming_trace_id(*incoming) : std::nullopt;
  // A valid incoming trace keeps its trace id and only the parent-id field is new. Otherwise the
  // trace id is built from two derived hashes, so the same node id always gives the same
  // traceparent.
  if (trace) return fmt::format("00-{}-{:016x}-01", *trace, trace_hash(hash, 3));
  return fmt::format("00-{:016x}{:016x}-{:016x}-01", trace_hash(hash, 1), trace_hash(hash, 2),
                     trace_hash(hash, 3));
}

std::uint64_t link::fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint64_t link::trace_hash(std::uint64_t hash, std::uint64_t k) {
  std::uint64_t h = (hash ^ k) * 0x1EFAC7090AEF4A21ULL;
  // Zero becomes 1, so no derived id field is all zeros, which incoming_trace_id would refuse.
  return h == 0 ? 1 : h;
}
