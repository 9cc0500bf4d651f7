// What people read of the graph: display names of sessions and agents, the
// cleaning of texts that come from agents, and the styled rows of the text
// tree. Pure functions of a graph and its nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/reducer.hpp"

namespace render {

/// The role of a piece of a row; each caller gives each role its look.
enum class Style : std::uint8_t { Plain, Muted, Name, Active, Attention, Done, Alarm };

/// One styled piece of a row; its text is already cleaned.
struct Span {
  std::string text;
  Style style = Style::Plain;
  bool operator==(const Span&) const = default;
};

/// One row of the tree: one node.
using Row = std::vector<Span>;

/// The four prefix pieces of the tree, each three characters wide.
struct TreeGlyphs {
  std::string_view branch;       // before a node that has later siblings
  std::string_view last_branch;  // before the last sibling
  std::string_view through;      // under a node that has later siblings
  std::string_view after_last;   // under the last sibling
};

/// Box-drawing prefixes, and their plain ASCII stand-ins (tail --ascii).
inline constexpr TreeGlyphs UNICODE_GLYPHS{"├─ ", "└─ ", "│  ", "   "};
inline constexpr TreeGlyphs ASCII_GLYPHS{"|- ", "`- ", "|  ", "   "};

/// `text` without the bidirectional controls (U+061C, U+200E, U+200F,
/// U+202A to U+202E, U+2066 to U+2069), with every C0 control, DEL and C1
/// control turned into a space.
std::string clean(std::string_view text);

/// The text of a node id after its last "/" or ":", cut to 8 characters.
std::string short_id(std::string_view id);

/// The last folder name of the node's cwd, or none (no cwd, the root, "..").
std::optional<std::string> cwd_folder(const reducer::Node& node);

/// The node's title, with its folder in front when that adds something.
std::optional<std::string> session_title(const reducer::Node& node);

/// An agent's name: "{type} {title}", the title, or "{type} {short id}" with
/// `fallback` standing in for a missing type.
std::string agent_name(const reducer::Node& node, std::string_view fallback);

/// The display name of a session or agent in rows and texts.
std::string name(const reducer::Node& node);

/// The name on a picture's card.
std::string card_name(const reducer::Node& node);

/// The row of one node: head, state, purpose, attention or headline, tasks,
/// background agents and what blocks it.
Row row(const reducer::NodeMap& nodes, const reducer::Node& node);

/// The rows of the trees under `roots` (ids not in the graph are skipped).
std::vector<Row> lines(const reducer::Graph& graph, const std::vector<std::string>& roots,
                       const TreeGlyphs& glyphs);

/// A row's text followed by a line feed.
std::string row_text(const Row& row);

/// The text tree of `roots` with the Unicode glyphs, one line per row.
std::string tree(const reducer::Graph& graph, const std::vector<std::string>& roots);

}  // namespace render
