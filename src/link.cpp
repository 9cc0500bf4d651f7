#include "link.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "json.hpp"

namespace {

// The value of the environment variable `name`, or none when it is unset or
// not valid UTF-8. The view is into the environment block.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!json::valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence at the start of `s` and its length in
// bytes. A byte that does not start a whole valid-looking sequence counts as
// one character that is neither white space nor a control character.
std::pair<char32_t, std::size_t> decode(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {lead, 1};
  char32_t c = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return {c, len};
}

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = decode(s);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the lead byte of the last character (at most 3 back).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [c, len] = decode(s.substr(start));
    if (start + len != s.size() || !is_unicode_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The trimmed `value` when it is a usable agent id, else none.
std::optional<std::string_view> usable_id(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view id = trim(*value);
  if (id.empty() || id.size() > 128) return std::nullopt;
  bool ok = std::all_of(id.begin(), id.end(), [](char c) {
    return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
  if (!ok) return std::nullopt;
  return id;
}

// Whether the agent variable `id` is the one KESTRUNE_PARENT was set inside
// (so KESTRUNE_PARENT is the nearer parent).
bool set_inside(const link::LinkEnv& env, std::optional<std::string_view> marker, std::string_view id) {
  return env.parent && marker && trim(*marker) == id;
}

bool has_control(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = decode(s);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    s.remove_prefix(len);
  }
  return false;
}

bool well_formed_node_id(std::string_view id) {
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
  incoming = trim(incoming);
  if (std::count(incoming.begin(), incoming.end(), '-') != 3) return std::nullopt;
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    std::size_t dash = incoming.find('-');
    parts[i] = incoming.substr(0, dash);
    incoming.remove_prefix(dash + 1);
  }
  parts[3] = incoming;
  auto all_zero = [](std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; };
  if (!is_hex(parts[0], 2) || parts[0] == "ff") return std::nullopt;
  if (!is_hex(parts[1], 32) || all_zero(parts[1])) return std::nullopt;
  if (!is_hex(parts[2], 16) || all_zero(parts[2])) return std::nullopt;
  if (!is_hex(parts[3], 2)) return std::nullopt;
  return parts[1];
}

}  // namespace

std::optional<std::string> link::parent_here(std::string_view own_id) {
  LinkEnv env{
      .parent = env_text("KESTRUNE_PARENT"),
      .parent_codex = env_text("KESTRUNE_PARENT_CODEX"),
      .codex_thread = env_text("CODEX_THREAD_ID"),
      .codex_session = env_text("CODEX_SESSION_ID"),
      .parent_cursor = env_text("KESTRUNE_PARENT_CURSOR"),
      .cursor_conversation = env_text("CURSOR_CONVERSATION_ID"),
  };
  return parent_in(env, own_id);
}

std::optional<std::string> link::parent_in(const LinkEnv& env, std::string_view own_id) {
  std::optional<std::string> codex;
  if (auto thread = usable_id(env.codex_thread); thread && !set_inside(env, env.parent_codex, *thread)) {
    // A thread runs below its Codex session when the session id differs.
    auto session = usable_id(env.codex_session);
    codex = session && *session != *thread ? fmt::format("codex:{}/{}", *session, *thread)
                                           : fmt::format("codex:{}", *thread);
  }
  if (codex) return parent_from(*codex, own_id);

  if (auto chat = usable_id(env.cursor_conversation); chat && !set_inside(env, env.parent_cursor, *chat))
    return parent_from(fmt::format("cursor:{}", *chat), own_id);

  return parent_from(env.parent, own_id);
}

std::optional<std::string> link::parent_from(std::optional<std::string_view> candidate,
                                             std::string_view own_id) {
  if (!candidate) return std::nullopt;
  std::string_view id = trim(*candidate);
  if (!json::valid_utf8(id) || !well_formed_node_id(id) || id == own_id) return std::nullopt;
  return std::string(id);
}

bool link::valid_id(std::string_view id) { return usable_id(id).has_value(); }

std::string link::traceparent(std::string_view node_id, std::optional<std::string_view> incoming) {
  std::uint64_t hash = fnv1a(node_id);
  std::optional<std::string_view> trace = incoming ? incoming_trace_id(*incoming) : std::nullopt;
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
  return h == 0 ? 1 : h;
}
