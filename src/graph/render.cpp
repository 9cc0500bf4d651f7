#include "graph/render.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "core/agents.hpp"

namespace render {

using event::State;
using reducer::Node;
using reducer::NodeKind;

namespace {

/// Decodes the UTF-8 sequence at s[i] (valid input); advances i.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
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
  char32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                (b(i + 3) & 0x3Fu);
  i += 4;
  return cp;
}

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

std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

std::string_view provider_name(std::string_view provider) {
  const agents::Agent* agent = agents::find(provider);
  return agent != nullptr ? agent->name : provider;
}

}  // namespace

namespace {

/// Whether `c` steers the order in which a terminal or a picture shows the
/// text around it: the Arabic letter mark, the left-to-right and
/// right-to-left marks, and the embedding, override and isolate controls.
constexpr bool direction_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

/// Appends `text` cleaned (see clean) to `out`.
void clean_into(std::string& out, std::string_view text) {
  std::string mended;
  if (!json::valid_utf8(text)) {
    mended = json::to_utf8(text);
    text = mended;
  }
  std::size_t run = 0;  // start of the characters kept as they are
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7F &&
        static_cast<unsigned char>(text[i]) < 0xC2) {
      ++i;  // the common case: printable ASCII
      continue;
    }
    std::size_t start = i;
    char32_t c = next_char(text, i);
    bool drop = direction_control(c);
    bool blank = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (!drop && !blank) continue;
    out.append(text.substr(run, start - run));
    if (blank) out += ' ';
    run = i;
  }
  out.append(text.substr(run));
}

}  // namespace

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  clean_into(out, text);
  return out;
}

std::string short_id(std::string_view id) {
  std::size_t cut = id.find_last_of("/:");
  std::string_view tail = cut == std::string_view::npos ? id : id.substr(cut + 1);
  // The first 8 characters, counting UTF-8 lead bytes.
  std::size_t chars = 0, end = 0;
  for (; end < tail.size(); ++end) {
    if ((static_cast<unsigned char>(tail[end]) & 0xC0) != 0x80 && chars++ == 8) break;
  }
  return std::string(tail.substr(0, end));
}

std::optional<std::string> cwd_folder(const Node& node) {
  if (!node.cwd) return std::nullopt;
  std::string_view path = *node.cwd;
  std::string_view last;
  bool any = false;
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
  if (!any || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> session_title(const Node& node) {
  if (!node.title) return std::nullopt;
  std::optional<std::string> folder = cwd_folder(node);
  if (!folder || *folder == *node.title) return node.title;
  return fmt::format("{}: {}", *folder, *node.title);
}

std::string agent_name(const Node& node, std::string_view fallback) {
  if (node.title) {
    if (node.agent_type && !node.agent_type->empty() && *node.agent_type != "default")
      return fmt::format("{} {}", *node.agent_type, *node.title);
    return *node.title;
  }
  std::string_view type =
      node.agent_type && !node.agent_type->empty() ? std::string_view(*node.agent_type) : fallback;
  return fmt::format("{} {}", type, short_id(node.id));
}

std::string name(const Node& node) {
  if (node.kind == NodeKind::Agent) return agent_name(node, "agent");
  if (auto title = session_title(node)) return *title;
  if (node.purpose) return *node.purpose;
  if (auto folder = cwd_folder(node)) return *folder;
  return fmt::format("session {}", short_id(node.id));
}

std::string card_name(const Node& node) {
  if (node.kind == NodeKind::Agent) return name(node);
  if (auto title = session_title(node)) return *title;
  if (node.purpose) return *node.purpose;
  if (!node.parent) return "Session";
  return fmt::format("{} session {}", provider_name(node.provider), short_id(node.id));
}

namespace {

/// Collects a row's spans.
struct SpanOut {
  Row row;
  void add(std::string_view text, Style style) { row.push_back(Span{clean(text), style}); }
};

/// Appends a row's text straight to a string.
struct TextOut {
  std::string& text;
  void add(std::string_view piece, Style) { clean_into(text, piece); }
};

/// Builds the row of `node` into `out`: up to seven parts, each after the
/// first preceded by two spaces.
template <typename Out>
void build_row(const reducer::NodeMap& nodes, const Node& node, Out& out) {
  bool first = true;
  auto part = [&] {
    if (!first) out.add("  ", Style::Plain);
    first = false;
  };

  part();
  if (node.kind == NodeKind::Agent) {
    out.add(agent_name(node, "agent"), Style::Name);
  } else {
    out.add(fmt::format("{}:{}", node.provider, short_id(node.id)), Style::Muted);
    std::optional<std::string> shown = session_title(node);
    if (!shown) shown = cwd_folder(node);
    if (shown) {
      out.add("  ", Style::Plain);
      out.add(*shown, Style::Name);
    }
  }

  part();
  out.add(fmt::format("[{}]", event::name(node.state)), state_style(node.state));
  if (node.stale) out.add(" (stale?)", Style::Alarm);

  if (node.purpose) {
    part();
    out.add(*node.purpose, Style::Plain);
  }

  if (node.state == State::InputRequired) {
    part();
    out.add(fmt::format("needs you: {}", node.attention.value_or("waiting for input")),
            Style::Attention);
  } else if (node.headline) {
    part();
    out.add(*node.headline, Style::Muted);
  }

  if (!node.tasks.empty()) {
    std::uint64_t total = node.tasks.size();
    std::uint64_t done = total - std::min(total, node.open_tasks);
    part();
    out.add(fmt::format("tasks {}/{}", done, total), Style::Muted);
  }

  if (node.background_agents != 0) {
    part();
    out.add(fmt::format("{} background agent{}", node.background_agents,
                        plural(node.background_agents)),
            Style::Muted);
  }

  if (node.blocked) {
    // Added even when it says nothing, as the record is there.
    const reducer::Blocked& b = *node.blocked;
    part();
    bool any = false;
    auto text = [&](std::string_view t, Style style) {
      if (any) out.add(", ", Style::Plain);
      any = true;
      out.add(t, style);
    };
    if (b.cycle) text("DEADLOCK", Style::Alarm);
    if (!b.on.empty()) {
      std::uint64_t count = std::max<std::uint64_t>(b.on.size(), b.nodes);
      text(fmt::format("waiting on {} node{} ({} open task{})", count, plural(count),
                       b.open_tasks, plural(b.open_tasks)),
           Style::Active);
      for (const std::string& id : b.on) {
        auto it = nodes.find(id);
        if (it == nodes.end() || !it->second.stale) continue;
        text(fmt::format("{} looks stuck", name(it->second)), Style::Alarm);
        break;
      }
    }
    if (b.starting != 0) text(fmt::format("{} starting", b.starting), Style::Active);
  }
}

}  // namespace

Row row(const reducer::NodeMap& nodes, const Node& node) {
  SpanOut out;
  build_row(nodes, node, out);
  return std::move(out.row);
}

namespace {

/// Hands each node of `top`'s subtree, in row order, to `sink` with the text
/// of its prefix. Depth-first with an explicit stack, so deep chains of
/// sessions cannot exhaust the call stack; each frame holds one node's
/// claimed children.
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
  std::string line_prefix;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.kids.size()) {
      stack.pop_back();
      continue;
    }
    const Node& child = *f.kids[f.next++];
    bool last = f.next == f.kids.size();
    line_prefix = f.prefix;
    line_prefix += last ? glyphs.last_branch : glyphs.branch;
    sink(line_prefix, child);
    if (!child.children.empty()) {
      std::string prefix = f.prefix;
      prefix += last ? glyphs.after_last : glyphs.through;
      stack.push_back(claim(child, std::move(prefix)));
    }
  }
}

/// Hands every node of the trees under `roots` to `sink` with its prefix
/// (none for a root).
template <typename Sink>
void walk(const reducer::Graph& graph, const std::vector<std::string>& roots,
          const TreeGlyphs& glyphs, Sink&& sink) {
  for (const std::string& id : roots) {
    auto it = graph.nodes.find(id);
    if (it == graph.nodes.end()) continue;
    sink(std::nullopt, it->second);
    std::unordered_set<std::string_view> shown{it->first};
    walk_children(graph.nodes, it->second, "", glyphs, shown, sink);
  }
}

/// The row of `node` under the prefix text, when it has one.
Row prefixed_row(const reducer::NodeMap& nodes, std::optional<std::string_view> prefix,
                 const Node& node) {
  SpanOut out;
  if (prefix) out.add(*prefix, Style::Muted);
  build_row(nodes, node, out);
  return std::move(out.row);
}

}  // namespace

std::vector<Row> lines(const reducer::Graph& graph, const std::vector<std::string>& roots,
                       const TreeGlyphs& glyphs) {
  std::vector<Row> rows;
  walk(graph, roots, glyphs, [&](std::optional<std::string_view> p, const Node& n) {
    rows.push_back(prefixed_row(graph.nodes, p, n));
  });
  return rows;
}

std::string row_text(const Row& row) {
  std::string out;
  for (const Span& s : row) out += s.text;
  out += '\n';
  return out;
}

std::string tree(const reducer::Graph& graph, const std::vector<std::string>& roots) {
  // The same rows as `lines`, written straight into the text.
  std::string out;
  TextOut text{out};
  walk(graph, roots, UNICODE_GLYPHS, [&](std::optional<std::string_view> prefix, const Node& n) {
    if (prefix) text.add(*prefix, Style::Muted);
    build_row(graph.nodes, n, text);
    out += '\n';
  });
  return out;
}

}  // namespace render
