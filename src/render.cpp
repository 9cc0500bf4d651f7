/*
 * Turns reducer nodes into styled rows of spans for display. It cleans node text, picks a readable
 * name for each node, and builds one row per node from a few parts joined by two spaces. The tree
 * walk goes depth-first from each root and puts a glyph prefix in front of each child's row. A
 * `shown` set shared across one walk keeps each node to a single appearance. `lines` and
 * `children` collect the rows into a list, while `tree` writes them straight into one text.
 */
#include "render.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json.hpp"

namespace render {

using event::State;
using reducer::Node;
using reducer::NodeKind;

namespace {

/// Decodes the UTF-8 sequence at s[i] (valid input); advances i.
char32_t next_char(std::string_view s, std::size_t& i) {
  // Bytes are read as unsigned so that the lead-byte comparisons below work for bytes of 0x80 and
  // above.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  // A lead byte below 0xE0 starts a two-byte sequence; e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c < 0xE0) {
    char32_t cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return cp;
  }
  if (c < 0xF0) {
    char32_t cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    i += 3;
    return cp;
  }
  // The remaining lead bytes start four-byte sequences. The three continuation bytes each add six
  // bits.
  char32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                (b(i + 3) & 0x3Fu);
  i += 4;
  return cp;
}

std::string_view state_style_name(State s) { return event::name(s); }

// Idle and Canceled share the Muted style. The final return covers values outside the listed
// states.
Style state_style(State s) {
  switch (s) {
    case State::Working: return Style::Active;
    case State::InputRequired: return Style::Attention;
    case State::Idle: return Style::Muted;
    case State::Completed: return Style::Done;
    case State::Failed: return Style::Alarm;
    case State::Canceled: return Style::Muted;
  }
  return Style::Plain;
}

// Gives the suffix for a count: 1 gives "" and 0 or 2 give "s".
std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// An unknown provider is shown as its raw string.
std::string_view provider_name(std::string_view provider) {
  if (provider == "claude-code") return "Claude Code";
  if (provider == "codex") return "Codex";
  if (provider == "cursor") return "Cursor";
  if (provider == "gemini") return "Gemini CLI";
  return provider;
}

}  // namespace

// Text that is not valid UTF-8 is first converted, because next_char assumes valid input. `mended`
// lives outside the if so that `text` can keep viewing it.
std::string clean(std::string_view text) {
  std::string mended;
  if (!json::valid_utf8(text)) {
    mended = json::to_utf8(text);
    text = mended;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_char(text, i);
    // Bidirectional embedding, override and isolate controls are dropped entirely. C0 and C1
    // controls and DEL become a space, so "a\tb" becomes "a b".
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      out += ' ';
      continue;
    }
    // Every other character is copied as its original bytes.
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string short_id(std::string_view id) {
  // Keeps what follows the last '/' or ':', then at most 8 characters; e.g. "agent:abcdef123456"
  // gives "abcdef12".
  std::size_t cut = id.find_last_of("/:");
  std::string_view tail = cut == std::string_view::npos ? id : id.substr(cut + 1);
  // The first 8 characters, counting UTF-8 lead bytes.
  std::size_t chars = 0, end = 0;
  for (; end < tail.size(); ++end) {
    // The loop breaks on the 9th lead byte, so a multi-byte character is never split.
    if ((static_cast<unsigned char>(tail[end]) & 0xC0) != 0x80 && chars++ == 8) break;
  }
  return std::string(tail.substr(0, end));
}

std::optional<std::string> cwd_folder(const Node& node) {
  if (!node.cwd) return std::nullopt;
  std::string_view path = *node.cwd;
  std::string_view last;
  bool any = false;
  // `i` runs up to path.size() so that the final component is handled even without a trailing '/'.
  // Empty parts from "//" or a trailing '/' are skipped.
  for (std::size_t start = 0, i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view part = path.substr(start, i - start);
    // A "." counts as a component only at the very start of the path.
    if (!part.empty() && (part != "." || start == 0)) {
      last = part;
      any = true;
    }
    start = i + 1;
  }
  // "./x/." yields "x", while ".", "/" and a path ending in ".." yield nothing.
  if (!any || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> session_title(const Node& node) {
  if (!node.title) return std::nullopt;
  std::optional<std::string> folder = cwd_folder(node);
  // If the folder matches the title, the title is shown alone. Otherwise it is prefixed, e.g.
  // "proj: Fix bug".
  if (!folder || *folder == *node.title) return node.title;
  return fmt::format("{}: {}", *folder, *node.title);
}

std::string agent_name(const Node& node, std::string_view fallback) {
  if (node.title) {
    // The agent type is put before the title unless it is empty or "default".
    if (node.agent_type && !node.agent_type->empty() && *node.agent_type != "default")
      return fmt::format("{} {}", *node.agent_type, *node.title);
    return *node.title;
  }
  // With no title, the name is the type or the fallback plus a short id, e.g. "agent 1a2b3c4d".
  std::string_view type =
      node.agent_type && !node.agent_type->empty() ? std::string_view(*node.agent_type) : fallback;
  return fmt::format("{} {}", type, short_id(node.id));
}

// Sessions fall back in order: title, purpose, cwd folder, then "session" plus the short id.
std::string name(const Node& node) {
  if (node.kind == NodeKind::Agent) return agent_name(node, "agent");
  if (auto title = session_title(node)) return *title;
  if (node.purpose) return *node.purpose;
  if (auto folder = cwd_folder(node)) return *folder;
  return fmt::format("session {}", short_id(node.id));
}

// Unlike name, no cwd fallback is used here. A root session with no title or purpose is just
// "Session", and a child session names its provider, e.g. "Codex session abc12345".
std::string card_name(const Node& node) {
  if (node.kind == NodeKind::Agent) return name(node);
  if (auto title = session_title(node)) return *title;
  if (node.purpose) return *node.purpose;
  if (!node.parent) return "Session";
  return fmt::format("{} session {}", provider_name(node.provider), short_id(node.id));
}

Row row(const reducer::NodeMap& nodes, const Node& node) {
  std::vector<Row> parts;
  // Text taken from the node goes through clean. Fixed labels built here are used as they are.
  auto span = [](std::string_view text, Style style) { return Span{clean(text), style}; };

  Row head;
  if (node.kind == NodeKind::Agent) {
    head.push_back(span(agent_name(node, "agent"), Style::Name));
  } else {
    head.push_back(span(fmt::format("{}:{}", node.provider, short_id(node.id)), Style::Muted));
    std::optional<std::string> shown = session_title(node);
    if (!shown) shown = cwd_folder(node);
    if (shown) {
      head.push_back(Span{"  ", Style::Plain});
      head.push_back(span(*shown, Style::Name));
    }
  }
  parts.push_back(std::move(head));

  Row state{span(fmt::format("[{}]", state_style_name(node.state)), state_style(node.state))};
  if (node.stale) state.push_back(Span{" (stale?)", Style::Alarm});
  parts.push_back(std::move(state));

  if (node.purpose) parts.push_back({span(*node.purpose, Style::Plain)});

  // A node that needs input shows its attention text in place of the headline.
  if (node.state == State::InputRequired) {
    parts.push_back({span(fmt::format("needs you: {}", node.attention.value_or("waiting for input")),
                          Style::Attention)});
  } else if (node.headline) {
    parts.push_back({span(*node.headline, Style::Muted)});
  }

  if (!node.tasks.empty()) {
    std::uint64_t total = node.tasks.size();
    // Using min keeps `done` from wrapping when open_tasks exceeds the task count; 5 tasks with 2
    // open gives "tasks 3/5".
    std::uint64_t done = total - std::min(total, node.open_tasks);
    parts.push_back({Span{fmt::format("tasks {}/{}", done, total), Style::Muted}});
  }

  if (node.background_agents != 0)
    parts.push_back({Span{fmt::format("{} background agent{}", node.background_agents,
                                      plural(node.background_agents)),
                          Style::Muted}});

  if (node.blocked) {
    const reducer::Blocked& b = *node.blocked;
    std::vector<Span> texts;
    if (b.cycle) texts.push_back(Span{"DEADLOCK", Style::Alarm});
    if (!b.on.empty()) {
      // The larger of the listed ids and b.nodes is reported.
      std::uint64_t count = std::max<std::uint64_t>(b.on.size(), b.nodes);
      texts.push_back(Span{fmt::format("waiting on {} node{} ({} open task{})", count,
                                       plural(count), b.open_tasks, plural(b.open_tasks)),
                           Style::Active});
      // Only the first stale node among those waited on is named.
      for (const std::string& id : b.on) {
        auto it = nodes.find(id);
        if (it == nodes.end() || !it->second.stale) continue;
        texts.push_back(span(fmt::format("{} looks stuck", name(it->second)), Style::Alarm));
        break;
      }
    }
    if (b.starting != 0)
      texts.push_back(Span{fmt::format("{} starting", b.starting), Style::Active});
    Row part;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The blocked texts are joined by ", " within one part.
      if (i > 0) part.push_back(Span{", ", Style::Plain});
      part.push_back(std::move(texts[i]));
    }
    parts.push_back(std::move(part));
  }

  Row out;
  // Parts are joined by two spaces into one flat row.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(Span{"  ", Style::Plain});
    for (Span& s : parts[i]) out.push_back(std::move(s));
  }
  return out;
}

namespace {

/// Hands the rows of `top`'s subtree, in order, to `sink`. Depth-first with
/// an explicit stack, so deep chains of sessions cannot exhaust the call
/// stack; each frame holds one node's claimed children.
template <typename Sink>
void walk_children(const reducer::NodeMap& nodes, const Node& top, const std::string& top_prefix,
                   const TreeGlyphs& glyphs, std::unordered_set<std::string_view>& shown,
                   Sink&& sink) {
  struct Frame {
    std::vector<const Node*> kids;
    std::size_t next = 0;
    std::string prefix;
  };
  // All siblings are claimed before any of them is descended into.
  auto claim = [&](const Node& node, std::string prefix) {
    Frame f{{}, 0, std::move(prefix)};
    for (const std::string& id : node.children) {
      auto it = nodes.find(id);
      if (it == nodes.end() || !shown.insert(it->first).second) continue;
      f.kids.push_back(&it->second);
    }
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(claim(top, top_prefix));
  while (!stack.empty()) {
    // `f` is not used after the push_back below, and that matters because the push can reallocate
    // the stack.
    Frame& f = stack.back();
    if (f.next == f.kids.size()) {
      stack.pop_back();
      continue;
    }
    const Node& child = *f.kids[f.next++];
    // The last sibling gets last_branch, and its descendants get after_last in place of the
    // through glyph.
    bool last = f.next == f.kids.size();
    Row r{Span{fmt::format("{}{}", f.prefix, last ? glyphs.last_branch : glyphs.branch),
               Style::Muted}};
    Row body = row(nodes, child);
    r.insert(r.end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
    sink(std::move(r));
    if (!child.children.empty()) {
      std::string prefix = fmt::format("{}{}", f.prefix, last ? glyphs.after_last : glyphs.through);
      stack.push_back(claim(child, std::move(prefix)));
    }
  }
}

/// Hands the rows of the trees under `roots` to `sink`.
template <typename Sink>
void walk(const reducer::Graph& graph, const std::vector<std::string>& roots,
          const TreeGlyphs& glyphs, Sink&& sink) {
  // Roots with no node are skipped. Each root starts a fresh `shown` set, so a node can appear
  // under two roots.
  for (const std::string& id : roots) {
    auto it = graph.nodes.find(id);
    if (it == graph.nodes.end()) continue;
    sink(row(graph.nodes, it->second));
    std::unordered_set<std::string_view> shown{it->first};
    walk_children(graph.nodes, it->second, "", glyphs, shown, sink);
  }
}

}  // namespace

void children(const reducer::NodeMap& nodes, const Node& node, const std::string& prefix,
              const TreeGlyphs& glyphs, std::vector<Row>& rows,
              std::unordered_set<std::string_view>& shown) {
  walk_children(nodes, node, prefix, glyphs, shown, [&](Row r) { rows.push_back(std::move(r)); });
}

std::vector<Row> lines(const reducer::Graph& graph, const std::vector<std::string>& roots,
                       const TreeGlyphs& glyphs) {
  std::vector<Row> rows;
  walk(graph, roots, glyphs, [&](Row r) { rows.push_back(std::move(r)); });
  return rows;
}

// Style is dropped and only the span texts are kept, one row per line.
std::string row_text(const Row& row) {
  std::string out;
  for (const Span& s : row) out += s.text;
  out += '\n';
  return out;
}

// Always uses UNICODE_GLYPHS.
std::string tree(const reducer::Graph& graph, const std::vector<std::string>& roots) {
  // Rows go straight into the text rather than into a list first.
  std::string out;
  walk(graph, roots, UNICODE_GLYPHS, [&](const Row& r) {
    for (const Span& s : r) out += s.text;
    out += '\n';
  });
  return out;
}

}  // namespace render
