// The picture's SVG document: one section per root session (title, pill,
// needs-you callouts, the tree of agent cards, the task list) and a footer,
// written straight into one text. Every coordinate is a 32-bit float computed
// in the order written here (the file is built without floating-point
// contraction), so the bytes are the same on every machine.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "view/image.hpp"
#include "graph/render.hpp"

namespace image {

using event::State;
using reducer::Node;
using reducer::NodeKind;
using reducer::NodeMap;

namespace {

// Two fixed palettes of thirteen colours each, in Palette's field order; palette() picks dark only
// for ThemeArg::Dark and light for any other value.
constexpr Palette light{"#f6f6f3", "#ffffff", "#fafaf8", "#1c1c1e", "#6b6b72", "#9c9ca3", "#e5e4df",
                        "#2f6fed", "#c26a00", "#fff4e2", "#8a8a91", "#1f9d55", "#d93025"};
constexpr Palette dark{"#131315", "#1b1b1e", "#18181b", "#ececef", "#a0a0a8", "#75757d", "#2b2b30",
                       "#6b9bff", "#f0a33a", "#33260f", "#8d8d96", "#45c47c", "#ff6b5e"};

// Written once on the root svg element; a viewer takes the first family it has installed.
constexpr std::string_view font_families =
    "Inter, -apple-system, 'Segoe UI', 'Helvetica Neue', Helvetica, Arial, 'Noto Sans', "
    "'DejaVu Sans', 'Liberation Sans', sans-serif";

// The canvas is 540 wide with 20 on each side: content runs from left (20) to right (520), which
// section rules, the footer and every card's right edge share.
constexpr float width = 540;
constexpr float left = 20;
constexpr float right = 520;

std::string_view anchor_name(Anchor anchor) {
  switch (anchor) {
    case Anchor::Start: return "start";
    case Anchor::Middle: return "middle";
    case Anchor::End: return "end";
  }
  // Reached only by a value outside the three enumerators.
  return "start";
}

/// Appends `text` escaped for XML: the five special characters as entities,
/// control characters other than tab and the non-characters U+FFFE and
/// U+FFFF as spaces.
void escape_into(std::string& out, std::string_view text) {
  // Works on bytes, so UTF-8 sequences pass unchanged except the two checked below. Example:
  // "a<b\n" becomes "a&lt;b ".
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '"': out += "&quot;"; continue;
      case '&': out += "&amp;"; continue;
      case '\'': out += "&apos;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      default: break;
    }
    // XML 1.0 forbids control characters other than tab, newline and carriage return; here newline
    // and carriage return become spaces as well.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      out += ' ';
    } else if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      // EF BF BE and EF BF BF are the UTF-8 forms of U+FFFE and U+FFFF; all three bytes become one
      // space and i skips the two continuation bytes.
      out += ' ';
      i += 2;
    } else {
      out += c;
    }
  }
}

/// Appends ` name="value"` with a number value.
void attribute(std::string& out, std::string_view name, float value) {
  out += ' ';
  out += name;
  out += "=\"";
  // Every numeric attribute goes through number(), so all coordinates share one fixed formatting.
  number(out, value);
  out += '"';
}

void line(std::string& out, float x1, float y1, float x2, float y2, std::string_view colour,
          float stroke_width) {
  out += "<line";
  attribute(out, "x1", x1);
  attribute(out, "y1", y1);
  attribute(out, "x2", x2);
  attribute(out, "y2", y2);
  out += fmt::format(" stroke=\"{}\"", colour);
  attribute(out, "stroke-width", stroke_width);
  out += "/>";
}

void dot(std::string& out, float cx, float cy, float r, std::string_view colour) {
  out += "<circle";
  attribute(out, "cx", cx);
  attribute(out, "cy", cy);
  attribute(out, "r", r);
  out += fmt::format(" fill=\"{}\"/>", colour);
}

/// The elbow from a parent card down to a child card: "M{} {} V{} H{}".
void connector(std::string& out, float x, float y, float down_to, float across_to,
               std::string_view colour) {
  // The path goes straight down from (x, y) to down_to, then across to across_to; draw_cards
  // starts it under the parent card and ends it at the child's left edge.
  out += "<path d=\"M";
  number(out, x);
  out += ' ';
  number(out, y);
  out += " V";
  number(out, down_to);
  out += " H";
  number(out, across_to);
  out += fmt::format("\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\"/>", colour);
}

/// A pending task's ring.
void ring(std::string& out, float cx, float cy, std::string_view colour) {
  out += "<circle";
  attribute(out, "cx", cx);
  attribute(out, "cy", cy);
  out += fmt::format(" r=\"6.2\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.6\"/>", colour);
}

/// A completed task's check mark, starting at (x, y).
void check(std::string& out, float x, float y, std::string_view colour) {
  // The two relative strokes go down-right, then up-right; draw_tasks starts the mark at x 23.7,
  // so it sits inside the radius-7 dot centred at 27.
  out += "<path d=\"M";
  number(out, x);
  out += ' ';
  number(out, y);
  out += fmt::format(
      " l2.2 2.2 l4.2 -4.4\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.8\" "
      "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>",
      colour);
}

// Example: plural(1) is "", plural(0) and plural(2) are "s", giving "1 agent" and "0 agents".
std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// Failed is not done, so a failed card keeps the normal panel and text colour.
bool is_done(State s) { return s == State::Completed || s == State::Canceled; }

/// The done and total counts of a node's tasks.
std::pair<std::uint64_t, std::uint64_t> task_counts(const Node& node) {
  std::uint64_t total = node.tasks.size();
  // Example: 5 tasks with 2 open give 3/5; min keeps an open count of 7 against 5 tasks at 0/5
  // rather than wrapping around.
  return {total - std::min(total, node.open_tasks), total};
}

/// The width a pill takes: its box, and "stale?" after it when stale.
float pill_width(State state, bool stale) {
  // Mirrors what pill() draws: label width plus 16, and the 8 gap plus "stale?" at 11.5 when
  // stale; callers reserve this much before fitting a name beside the pill.
  float w = text_width(state_label(state), true, 11) + 16;
  if (stale) w += 8 + text_width("stale?", true, 11.5f);
  return w;
}

const Node* find(const NodeMap& nodes, std::string_view id) {
  // nullptr for an id missing from the map; every caller skips or shortens such ids.
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

/// An agent's name on a card and in the lines about it.
std::string agent_name(const Node& node) { return render::agent_name(node, "Agent"); }

/// The name of a node on its card.
std::string card_name(const Node& node) {
  return node.kind == NodeKind::Agent ? agent_name(node) : render::card_name(node);
}

/// The last non-empty component of a working folder, split at "/" and "\".
std::optional<std::string> folder_name(const Node& node) {
  if (!node.cwd) return std::nullopt;
  std::string_view path = *node.cwd;
  std::optional<std::string> last;
  std::size_t start = 0;
  // i runs up to path.size() inclusive so the last component is closed too; empty pieces from
  // doubled or trailing separators are skipped. Example: "/home/me/proj/" gives "proj", "/" gives
  // none.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (i > start) last = std::string(path.substr(start, i - start));
    start = i + 1;
  }
  return last;
}

/// The title of a root section.
std::string root_title(const Node& root) {
  // Tried in order: agent name, session title, folder name, then "Session".
  if (root.kind == NodeKind::Agent) return agent_name(root);
  if (auto title = render::session_title(root)) return *title;
  if (auto folder = folder_name(root)) return *folder;
  return "Session";
}

/// The root and every node reached from it through children, breadth first.
std::vector<const Node*> family_of(const NodeMap& nodes, const Node& root) {
  std::vector<const Node*> family{&root};
  // seen holds the ids reached, so a child listed twice or a cycle back to an ancestor adds a node
  // once; unlike cards_of, the family is never capped.
  std::unordered_set<std::string_view> seen{root.id};
  for (std::size_t next = 0; next < family.size(); ++next)
    for (const std::string& id : family[next]->children)
      if (const Node* child = find(nodes, id); child && seen.insert(child->id).second)
        family.push_back(child);
  return family;
}

/// One card of the tree: its node, its depth, and the card it hangs from.
struct Card {
  const Node* node;
  std::size_t depth;
  std::optional<std::size_t> parent;
};

// At most 31 cards per section; draw_root counts the rest as "+N more agents".
constexpr std::size_t max_cards = 31;

/// The first cards of a depth-first walk from the root in children order.
std::vector<Card> cards_of(const NodeMap& nodes, const Node& root) {
  std::vector<Card> cards;
  std::unordered_set<std::string_view> seen{root.id};
  // Each frame: a card and the next of its children to visit.
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  cards.push_back({&root, 0, std::nullopt});
  stack.emplace_back(0, 0);
  // Stops at max_cards even with frames still on the stack.
  while (!stack.empty() && cards.size() < max_cards) {
    auto& [card, next] = stack.back();
    const Node& node = *cards[card].node;
    if (next == node.children.size()) {
      stack.pop_back();
      continue;
    }
    // next advances before anything is pushed, so the frame resumes at the following child.
    const Node* child = find(nodes, node.children[next++]);
    if (!child || !seen.insert(child->id).second) continue;
    // The index is copied out first because emplace_back may reallocate the stack and leave card
    // and next dangling.
    std::size_t parent = card;
    // The parent's index is always lower, so draw_cards finds its position in xs and bottoms
    // already filled.
    cards.push_back({child, cards[parent].depth + 1, parent});
    stack.emplace_back(cards.size() - 1, 0);
  }
  return cards;
}

/// One line of text under a card's name.
struct Line {
  std::string text;
  float size;
  int weight;
  std::string_view colour;
};

void add_lines(std::vector<Line>& out, const std::vector<std::string>& texts, float size,
               int weight, std::string_view colour) {
  for (const std::string& t : texts) out.push_back({t, size, weight, colour});
}

/// What holds a blocked node up, in one line: "Deadlock", whom it waits on,
/// the agents still starting and the open tasks ahead.
std::string blocked_text(const NodeMap& nodes, const reducer::Blocked& blocked) {
  // Example: on = [a, b, c, d] with one agent starting gives "Waiting on A, B, 2 more · 1 agent
  // starting"; a cycle puts "Deadlock" first, and with nothing to say the text is empty.
  std::vector<std::string> parts;
  if (blocked.cycle) parts.emplace_back("Deadlock");
  if (!blocked.on.empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < blocked.on.size() && i < 2; ++i) {
      const Node* node = find(nodes, blocked.on[i]);
      // An unknown id is shown in its short form; a stale node's name gets "(looks stuck)".
      if (!node)
        names.push_back(render::short_id(blocked.on[i]));
      else if (node->stale)
        names.push_back(fmt::format("{} (looks stuck)", agent_name(*node)));
      else
        names.push_back(agent_name(*node));
    }
    if (blocked.on.size() > 2) names.push_back(fmt::format("{} more", blocked.on.size() - 2));
    parts.push_back(fmt::format("Waiting on {}", fmt::join(names, ", ")));
  }
  if (blocked.starting > 0)
    parts.push_back(
        fmt::format("{} agent{} starting", blocked.starting, plural(blocked.starting)));
  if (blocked.open_tasks > 0)
    parts.push_back(
        fmt::format("{} open task{} ahead", blocked.open_tasks, plural(blocked.open_tasks)));
  return fmt::format("{}", fmt::join(parts, " · "));
}

/// The callouts of the family's nodes that need the user, from `y`; the y
/// below them.
float callouts(std::string& out, const std::vector<const Node*>& family, const Palette& c,
               float y) {
  std::vector<const Node*> needing;
  // Nodes are taken in the family's breadth-first order, so the root comes first.
  for (const Node* node : family)
    if (node->state == State::InputRequired) needing.push_back(node);
  // At most three callouts, each wrapped to at most three bold lines of width 476 at size 13.
  for (std::size_t k = 0; k < needing.size() && k < 3; ++k) {
    const Node& node = *needing[k];
    std::string name = node.kind == NodeKind::Agent ? agent_name(node) : render::card_name(node);
    std::vector<std::string> lines =
        wrap(fmt::format("{} needs you: {}", name, node.attention.value_or("waiting for input")),
             true, 3, 476, 13);
    // Example: two lines give h = 18 × 2 + 16 = 52, a soft box with a 3-wide bar in the input
    // colour, and y moves down 62.
    float h = 18 * static_cast<float>(lines.size()) + 16;
    rect(out, left, y, 500, h, 8, c.input_soft);
    rect(out, left, y, 3, h, 1.5f, c.input);
    for (std::size_t i = 0; i < lines.size(); ++i)
      text(out, 34, y + 21 + 18 * static_cast<float>(i), 13, 600, c.input, Anchor::Start,
           lines[i]);
    y += h + 10;
  }
  // The overflow line adds 24 below the last callout.
  if (needing.size() > 3) {
    text(out, 34, y + 12, 12, 600, c.input, Anchor::Start,
         fmt::format("+{} more need you", needing.size() - 3));
    y += 24;
  }
  return y;
}

/// The cards of the tree from `y`; the y below them.
float draw_cards(std::string& out, const NodeMap& nodes, const std::vector<Card>& cards,
                 const Palette& c, float y) {
  std::size_t deepest = 0;
  for (const Card& card : cards) deepest = std::max(deepest, card.depth);
  // indent is 132 over the deepest depth, capped at 22; depth 0 or 1 divides by 1. Depth 3 gives
  // 44, capped to 22; depth 8 gives 16.5. The deepest card starts at most at 152, so each card is
  // at least 368 wide.
  float indent = std::min(132 / static_cast<float>(deepest < 2 ? 1 : deepest), 22.0f);
  // 12 inside the cards' right edge; the count, bar and "background" are right-aligned against it.
  const float r = 508;
  std::vector<float> xs, bottoms;
  for (const Card& card : cards) {
    const Node& node = *card.node;
    float x = indent * static_cast<float>(card.depth) + 20;
    float w = right - x;
    // 40 less than the card: 28 on the left for the dot and 12 on the right.
    float iw = w - 40;
    auto [done, total] = task_counts(node);
    std::string count = fmt::format("{}/{}", done, total);
    // a reserves the count, its gap and the 44-wide bar, 58 plus the count's width, and is 0
    // without tasks; b reserves "background" plus 8.
    float a = node.tasks.empty() ? 0 : text_width(count, false, 12) + 58;
    bool background = node.background.value_or(false);
    float b = background ? text_width("background", false, 11) + 8 : 0;
    float p = pill_width(node.state, node.stale);
    // The name gets whatever is left after pill, count and label, less an 8 gap.
    std::string name = fit(card_name(node), true, iw - a - b - 8 - p, 14);

    std::vector<Line> lines;
    if ((node.kind == NodeKind::Agent || node.parent) && node.purpose)
      add_lines(lines, wrap(*node.purpose, false, 2, iw, 13), 13, 400, c.text);
    // A needs-you line takes the place of the headline rather than joining it.
    if (node.state == State::InputRequired) {
      add_lines(lines,
                wrap(fmt::format("Needs you: {}", node.attention.value_or("waiting for input")),
                     true, 2, iw, 13),
                13, 600, c.input);
    } else if (node.headline) {
      add_lines(lines, wrap(*node.headline, false, 2, iw, 13), 13, 400, c.muted);
    }
    if (node.blocked)
      add_lines(lines, wrap(blocked_text(nodes, *node.blocked), false, 2, iw, 12.5f), 12.5f, 500,
                c.working);

    // 40 for the name row plus 18 per line: three lines give 94.
    float h = 40 + 18 * static_cast<float>(lines.size());
    // Drawn before this card's rect: from half an indent right of the parent's left edge at its
    // bottom, down to y + 20, this card's dot row, then across to x.
    if (card.parent)
      connector(out, xs[*card.parent] + indent / 2, bottoms[*card.parent], y + 20, x, c.line);
    bool finished = is_done(node.state);
    rect(out, x, y, w, h, 10, finished ? c.panel_2 : c.panel,
         node.state == State::InputRequired ? Stroke{c.input, 1.5f} : Stroke{c.line, 1});
    dot(out, x + 16, y + 20, 4.5f, state_colour(c, node.state));
    text(out, x + 28, y + 25, 14, 650, finished ? c.muted : c.text, Anchor::Start, name);
    // The pill follows the name's actual width plus 8, not the space reserved for it.
    pill(out, c, node.state, node.stale, x + 28 + text_width(name, true, 14) + 8, y + 11);
    // "background" ends at r − a, left of the count and bar, or at r when there are no tasks.
    if (background)
      text(out, r - a, y + 25, 11, 500, c.faint, Anchor::End, "background");
    if (!node.tasks.empty()) {
      text(out, r - 50, y + 25, 12, 500, c.muted, Anchor::End, count);
      rect(out, r - 44, y + 18, 44, 5, 2.5f, c.line);
      // Example: 3 of 5 done fills 26.4 of the 44; tasks aren't empty here, so total is never 0.
      if (done > 0)
        rect(out, r - 44, y + 18, static_cast<float>(done) * 44 / static_cast<float>(total), 5,
             2.5f, c.completed);
    }
    for (std::size_t i = 0; i < lines.size(); ++i)
      text(out, x + 28, y + 44 + 18 * static_cast<float>(i), lines[i].size, lines[i].weight,
           lines[i].colour, Anchor::Start, lines[i].text);
    xs.push_back(x);
    bottoms.push_back(y + h);
    // 8 between cards.
    y += h + 8;
  }
  return y;
}

constexpr std::size_t max_task_rows = 12;

/// The root's task list from `y`; the y below it.
float draw_tasks(std::string& out, const Node& root, const Palette& c, float y) {
  auto [done, total] = task_counts(root);
  text(out, left, y + 25, 11, 700, c.muted, Anchor::Start,
       fmt::format("TASKS · {}/{} DONE", done, total));
  // Rows start 36 below y and are 22 high; mid is the row's centre line for its icon.
  float t = y + 36;
  for (std::size_t i = 0; i < root.tasks.size() && i < max_task_rows; ++i) {
    const reducer::Task& task = root.tasks[i];
    float mid = t + 9;
    std::string_view shown = task.text;
    bool bold = false;
    int weight = 400;
    std::string_view colour;
    switch (task.status) {
      case event::TaskStatus::InProgress:
        ring(out, 27, mid, c.working);
        dot(out, 27, mid, 3, c.working);
        // An in-progress task shows its active text when it has one, in bold.
        if (task.active_text) shown = *task.active_text;
        bold = true;
        weight = 600;
        colour = c.text;
        break;
      case event::TaskStatus::Completed:
        dot(out, 27, mid, 7, c.completed);
        // The check is drawn in the panel colour over the filled dot.
        check(out, 23.7f, mid, c.panel);
        colour = c.faint;
        break;
      case event::TaskStatus::Pending:
        ring(out, 27, mid, c.faint);
        colour = c.muted;
        break;
    }
    // Fitted to 476 at 13, measured bold only for the in-progress row.
    std::string fitted = fit(shown, bold, 476, 13);
    text(out, 42, t + 13.5f, 13, weight, colour, Anchor::Start, fitted);
    // The strike line spans the fitted text, measured at normal weight to match the 400 it was
    // drawn at.
    if (task.status == event::TaskStatus::Completed)
      line(out, 42, mid, 42 + text_width(fitted, false, 13), mid, c.faint, 1);
    t += 22;
  }
  if (root.tasks.size() > max_task_rows) {
    // Rows past the twelfth are counted in one line that adds 20.
    text(out, 42, t + 12, 12, 400, c.faint, Anchor::Start,
         fmt::format("+{} more", root.tasks.size() - max_task_rows));
    t += 20;
  }
  return t;
}

}  // namespace

const Palette& palette(image::ThemeArg theme) { return theme == image::ThemeArg::Dark ? dark : light; }

std::string_view state_label(State state) {
  switch (state) {
    case State::Working: return "Working";
    case State::InputRequired: return "Needs you";
    case State::Idle: return "Idle";
    case State::Completed: return "Completed";
    case State::Failed: return "Failed";
    case State::Canceled: return "Canceled";
  }
  return "Idle";
}

std::string_view state_colour(const Palette& c, State state) {
  switch (state) {
    case State::Working: return c.working;
    case State::InputRequired: return c.input;
    case State::Idle: return c.idle;
    case State::Completed: return c.completed;
    case State::Failed: return c.failed;
    case State::Canceled: return c.faint;
  }
  return c.idle;
}

void number(std::string& out, float value) {
  // -0.0 compares equal to 0, so this assignment turns -0 into +0.
  if (value == 0) value = 0;  // no "-0"
  char buffer[64];
  // Fixed format without a precision writes the shortest fixed text that reads back as the same
  // float: 1.5f gives "1.5", 20 gives "20". On an error nothing is appended.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

void text(std::string& out, float x, float y, float size, int weight, std::string_view fill,
          Anchor anchor, std::string_view content) {
  out += "<text";
  attribute(out, "x", x);
  attribute(out, "y", y);
  attribute(out, "font-size", size);
  out += fmt::format(" font-weight=\"{}\" fill=\"{}\" text-anchor=\"{}\">", weight, fill,
                     anchor_name(anchor));
  // Content goes through render::clean first, then XML escaping.
  escape_into(out, render::clean(content));
  out += "</text>";
}

void rect(std::string& out, float x, float y, float w, float h, float rx, std::string_view fill,
          std::optional<Stroke> stroke) {
  out += "<rect";
  attribute(out, "x", x);
  attribute(out, "y", y);
  attribute(out, "width", w);
  attribute(out, "height", h);
  attribute(out, "rx", rx);
  out += fmt::format(" fill=\"{}\"", fill);
  if (stroke) {
    out += fmt::format(" stroke=\"{}\"", stroke->colour);
    attribute(out, "stroke-width", stroke->width);
  }
  out += "/>";
}

void pill(std::string& out, const Palette& c, State state, bool stale, float x, float y) {
  std::string_view label = state_label(state);
  std::string_view colour = state_colour(c, state);
  float pw = text_width(label, true, 11) + 16;
  // "stale?" sits 8 past the pill's box, outside it, in the failed colour; pill_width reserves the
  // same space.
  if (stale) text(out, x + pw + 8, y + 13.5f, 11.5f, 650, c.failed, Anchor::Start, "stale?");
  out += "<rect";
  attribute(out, "x", x);
  attribute(out, "y", y);
  attribute(out, "width", pw);
  // rx of 9.5 is half the height of 19, so both ends are round; the fill is the state colour at
  // 0.14 opacity.
  out += fmt::format(" height=\"19\" rx=\"9.5\" fill=\"{}\" fill-opacity=\"0.14\"/>", colour);
  text(out, x + pw / 2, y + 13.5f, 11, 650, colour, Anchor::Middle, label);
}

float draw_root(std::string& out, const NodeMap& nodes, const Node& root, const Palette& c,
                float top) {
  std::vector<const Node*> family = family_of(nodes, root);
  // Counts every node below the root in the family, whatever its kind.
  std::size_t agents = family.size() - 1;

  float p = pill_width(root.state, root.stale);
  std::string title = fit(root_title(root), true, 490 - p, 20);
  text(out, left, top + 20, 20, 700, c.text, Anchor::Start, title);
  // Title from x 20 with a 10 gap before the pill, so the pill starts at title width + 30; 490 − p
  // keeps both in the content width.
  pill(out, c, root.state, root.stale, text_width(title, true, 20) + 30, top + 5);

  // Meta line: provider, short id, agent count and task progress, joined with " · ".
  std::vector<std::string> parts{root.provider, render::short_id(root.id)};
  if (agents > 0) parts.push_back(fmt::format("{} agent{}", agents, plural(agents)));
  if (!root.tasks.empty()) {
    auto [done, total] = task_counts(root);
    parts.push_back(fmt::format("tasks {}/{}", done, total));
  }
  text(out, left, top + 44, 12, 400, c.muted, Anchor::Start,
       fmt::format("{}", fmt::join(parts, " · ")));

  // The title baseline is at top + 20 and the meta line at top + 44; callouts start at top + 58.
  float y = callouts(out, family, c, top + 58);
  std::vector<Card> cards = cards_of(nodes, root);
  y = draw_cards(out, nodes, cards, c, y);
  // Cards are the first 31 of the same nodes the family holds, so the difference is the number not
  // drawn.
  if (family.size() > cards.size()) {
    std::size_t more = family.size() - cards.size();
    text(out, 42, y + 8, 12, 400, c.faint, Anchor::Start,
         fmt::format("+{} more agent{}", more, plural(more)));
    y += 18;
  }
  if (!root.tasks.empty()) return draw_tasks(out, root, c, y);
  return y;
}

std::string svg(const reducer::Graph& graph, const std::vector<std::string>& roots,
                const Options& options) {
  const Palette& c = palette(options.theme);
  std::string body;
  float y = 20;
  bool first = true;
  for (const std::string& id : roots) {
    const Node* root = find(graph.nodes, id);
    // A root missing from the graph is skipped and draws no rule.
    if (!root) continue;
    // A rule between sections; none above the first one drawn.
    if (!first) {
      // A rule 8 below the previous section and 22 above the next.
      y += 8;
      line(body, left, y, right, y, c.line, 1);
      y += 22;
    }
    first = false;
    y = draw_root(body, graph.nodes, *root, c, y);
  }
  float b = y + 6;
  text(body, left, b + 12, 11, 400, c.faint, Anchor::Start, "kestrune");
  std::string stamp = clock::format(options.time).substr(0, 19);
  stamp[10] = ' ';
  text(body, right, b + 12, 11, 400, c.faint, Anchor::End, fmt::format("as of {} UTC", stamp));
  // Rounded up to a whole unit, 20 below the footer's baseline at b + 12.
  float height = std::ceil(b + 32);

  // The body is written first because the height is known only at the end; the opening tag is
  // built after it and the body appended.
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\"";
  attribute(out, "width", width);
  attribute(out, "height", height);
  out += " viewBox=\"0 0 ";
  number(out, width);
  out += ' ';
  number(out, height);
  // The full-size rect paints the background before every other element.
  out += fmt::format("\" font-family=\"{}\"><rect width=\"100%\" height=\"100%\" fill=\"{}\"/>",
                     font_families, c.bg);
  out += body;
  out += "</svg>";
  return out;
}

}  // namespace image
