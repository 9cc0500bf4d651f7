/*
 * Checks the terminal rendering of reducer graphs. render::clean strips or blanks characters that
 * would disturb a terminal, and short_id and cwd_folder shorten ids and paths. name and card_name
 * build labels, and lines, row and tree lay nodes out as styled spans or as plain text. The
 * session and agent helpers make minimal nodes that each case then alters. Row tests compare the
 * span list, its flattened text and the tree's text, which must agree line for line.
 */
#include "graph/render.hpp"

#include <gtest/gtest.h>

namespace {

using event::State;
using reducer::Node;
using reducer::NodeKind;
using render::Span;
using render::Style;

// The provider is the id up to its first colon; with no colon, find returns npos and substr keeps
// the whole id. Sessions start Idle, so their rows read [idle] unless a case changes the state.
Node session(const std::string& id) {
  Node n;
  n.id = id;
  n.provider = id.substr(0, id.find(':'));
  n.state = State::Idle;
  return n;
}

// Built on session so the id and provider rules match, then the kind and the Working state are
// overridden, which is why agent rows read [working].
Node agent(const std::string& id) {
  Node n = session(id);
  n.kind = NodeKind::Agent;
  n.state = State::Working;
  return n;
}

std::string text_of(const render::Row& row) { return render::row_text(row); }

TEST(Clean, DropsDirectionControlsAndBlanksControlCharacters) {
  // Direction marks vanish, and newline, tab, U+0085 and DEL each become a space, while the
  // no-break space is kept. An invalid byte becomes U+FFFD rather than being dropped.
  EXPECT_EQ(render::clean("a\u202Eb\nc\td\u0085e\u00A0f\u2066g\x7F"), "ab c d e\u00A0fg ");
  EXPECT_EQ(render::clean(""), "");
  EXPECT_EQ(render::clean("bad \xFF byte"), "bad \uFFFD byte");

  // Every character that steers the order a terminal shows text in goes;
  // its neighbours in the blocks stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\u061Cb", "ab"},       {"a\u200Eb", "ab"},       {"a\u200Fb", "ab"},
      {"a\u202Ab", "ab"},       {"a\u202Bb", "ab"},       {"a\u202Cb", "ab"},
      {"a\u202Db", "ab"},       {"a\u2066b", "ab"},       {"a\u2067b", "ab"},
      {"a\u2068b", "ab"},       {"a\u2069b", "ab"},
      {"\u061B\u061D\u200D\u2010\u2029\u202F\u2065\u206A",
       "\u061B\u061D\u200D\u2010\u2029\u202F\u2065\u206A"},
      {"gpj.\u200F\u2067exe", "gpj.exe"},
  };
  // Each input is streamed with its failure so the offending case shows. The last case puts marks
  // inside a file-like name, which must come out with them gone.
  for (const auto& [in, out] : cases) EXPECT_EQ(render::clean(in), out) << in;
}

TEST(Names, ShortIdsAndFolders) {
  // short_id takes the text after the colon and, when there is a slash, after that, then keeps
  // eight characters. The last case shows the count is in characters, not bytes.
  EXPECT_EQ(render::short_id("claude-code:e0000002"), "e0000002");
  EXPECT_EQ(render::short_id("claude-code:s/a91d0160xyz"), "a91d0160");
  EXPECT_EQ(render::short_id("plainidentifier"), "plainide");
  EXPECT_EQ(render::short_id("p:日本語日本語日本語"), "日本語日本語日本");

  struct Case {
    std::optional<std::string> cwd, folder;
  };
  // Trailing slashes, doubled slashes and a final dot are ignored. A root, a path ending in .., a
  // lone dot, an empty string and no cwd all give no folder, so .. is not resolved to its parent.
  for (const Case& c : std::vector<Case>{{"/src/api", "api"},
                                         {"/src/api/", "api"},
                                         {"/src//api/.", "api"},
                                         {"api", "api"},
                                         {"/", std::nullopt},
                                         {"/src/..", std::nullopt},
                                         {".", std::nullopt},
                                         {"", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    Node n = session("p:s");
    n.cwd = c.cwd;
    EXPECT_EQ(render::cwd_folder(n), c.folder) << c.cwd.value_or("(none)");
  }
}

TEST(Names, DisplayAndCardNames) {
  struct Case {
    Node node;
    std::string name, card;
  };
  // Copies the node, applies the change and returns the copy, so every case starts from the
  // unaltered a or s.
  auto with = [](Node n, auto&& change) {
    change(n);
    return n;
  };
  Node a = agent("claude-code:s/a91d0160");
  Node s = session("codex:e0000002");
  // A default agent_type is dropped before a title but kept before the short id, and with neither
  // the word agent is used. A session title equal to the folder collapses to the folder, while
  // another title becomes folder: title. An untitled session shows its folder but its card says
  // Session, and a set but empty purpose empties both names. A session with a parent gets a
  // provider label in its card; for the run prefix that label is the prefix itself.
  for (const Case& c : std::vector<Case>{
           {with(a, [](Node& n) { n.agent_type = "default", n.title = "Fix it"; }), "Fix it",
            "Fix it"},
           {with(a, [](Node& n) { n.agent_type = "Explore", n.title = "Fix it"; }),
            "Explore Fix it", "Explore Fix it"},
           {with(a, [](Node& n) { n.agent_type = "default"; }), "default a91d0160",
            "default a91d0160"},
           {a, "agent a91d0160", "agent a91d0160"},
           {with(s, [](Node& n) { n.title = "api", n.cwd = "/src/api"; }), "api", "api"},
           {with(s, [](Node& n) { n.title = "Fix", n.cwd = "/src/api"; }), "api: Fix", "api: Fix"},
           {with(s, [](Node& n) { n.purpose = "", n.cwd = "/src/api"; }), "", ""},
           {with(s, [](Node& n) { n.cwd = "/src/api"; }), "api", "Session"},
           {s, "session e0000002", "Session"},
           {with(s, [](Node& n) { n.parent = "claude-code:p"; }), "session e0000002",
            "Codex session e0000002"},
           {with(session("run:make1234"), [](Node& n) { n.parent = "claude-code:p"; }),
            "session make1234", "run session make1234"}}) {
    EXPECT_EQ(render::name(c.node), c.name) << c.name;
    EXPECT_EQ(render::card_name(c.node), c.card) << c.card;
  }
  EXPECT_EQ(render::agent_name(a, "Agent"), "Agent a91d0160");
}

TEST(Rows, SessionWithAStaleAgent) {
  reducer::Graph g;
  Node s = session("claude-code:e0000002");
  s.cwd = "/Users/me/search-indexer";
  s.state = State::Working;
  s.headline = "Rebuilding the index schema";
  s.children = {"claude-code:e0000002/a91d0160"};
  Node a = agent("claude-code:e0000002/a91d0160");
  a.agent_type = "Explore";
  a.stale = true;
  a.purpose = "Profile the slow bulk import";
  g.nodes.emplace(s.id, s);
  g.nodes.emplace(a.id, a);

  // One row per node reached from the given roots. The session row has no branch prefix, and its
  // only child gets the last-child glyph.
  auto rows = render::lines(g, {s.id}, render::UNICODE_GLYPHS);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (render::Row{{"claude-code:e0000002", Style::Muted},
                                  {"  ", Style::Plain},
                                  {"search-indexer", Style::Name},
                                  {"  ", Style::Plain},
                                  {"[working]", Style::Active},
                                  {"  ", Style::Plain},
                                  {"Rebuilding the index schema", Style::Muted}}));
  EXPECT_EQ(text_of(rows[1]),
            "└─ Explore a91d0160  [working] (stale?)  Profile the slow bulk import\n");
  // The stale marker is a span of its own, styled Alarm, so the state span before it keeps Active.
  EXPECT_EQ(rows[1][4], (Span{" (stale?)", Style::Alarm}));
  // An unknown root id is skipped without output. The surviving root prints as the rows' text,
  // with the agent showing its purpose where the session shows its headline.
  EXPECT_EQ(render::tree(g, {"claude-code:gone", s.id}),
            "claude-code:e0000002  search-indexer  [working]  Rebuilding the index schema\n"
            "└─ Explore a91d0160  [working] (stale?)  Profile the slow bulk import\n");
  EXPECT_EQ(render::tree(g, {"claude-code:gone"}), "");
}

TEST(Rows, PartsOfARow) {
  reducer::NodeMap nodes;
  Node waited = agent("codex:s/w1234567");
  waited.stale = true;
  Node other = agent("codex:s/o1234567");
  other.stale = true;
  nodes.emplace(waited.id, waited);
  nodes.emplace(other.id, other);

  struct Case {
    Node node;
    std::string text;
  };
  auto with = [](Node n, auto&& change) {
    change(n);
    return n;
  };
  Node s = session("codex:s");
  // Input required replaces the headline with needs you plus the attention, or with waiting for
  // input when there is none. tasks 3/5 is done over total: five tasks with two open leave three
  // done. In the blocked cases the node count follows the id list, the missing id included. An
  // empty Blocked still emits its separator, which leaves a trailing two-space gap.
  for (const Case& c : std::vector<Case>{
           {with(s, [](Node& n) { n.state = State::InputRequired, n.stale = true, n.headline = "h"; }),
            "codex:s  [input_required] (stale?)  needs you: waiting for input"},
           {with(s, [](Node& n) { n.state = State::InputRequired, n.attention = "Allow?"; }),
            "codex:s  [input_required]  needs you: Allow?"},
           {with(s, [](Node& n) {
              n.tasks.resize(5);
              n.open_tasks = 2;
              n.background_agents = 1;
            }),
            "codex:s  [idle]  tasks 3/5  1 background agent"},
           {with(s, [](Node& n) { n.background_agents = 2, n.state = State::Failed; }),
            "codex:s  [failed]  2 background agents"},
           {with(s, [](Node& n) {
              n.blocked = reducer::Blocked{{"codex:gone", "codex:s/w1234567", "codex:s/o1234567"},
                                           2, 3, 1, true};
            }),
            "codex:s  [idle]  DEADLOCK, waiting on 3 nodes (1 open task), agent w1234567 looks "
            "stuck, 2 starting"},
           {with(s, [](Node& n) { n.blocked = reducer::Blocked{{"codex:gone"}, 1, 0, 0, false}; }),
            "codex:s  [idle]  waiting on 1 node (0 open tasks), 1 starting"},
           {with(s, [](Node& n) { n.blocked = reducer::Blocked{}; }), "codex:s  [idle]  "},
           {with(s, [](Node& n) { n.title = "line\nbreak", n.purpose = "p"; }),
            "codex:s  line break  [idle]  p"}}) {
    // Each case gets a fresh graph holding the shared stale agents and the case's node, so tree
    // can resolve the blocked ids.
    EXPECT_EQ(text_of(render::row(nodes, c.node)), c.text + "\n");
    // The tree writes the same text without making spans.
    reducer::Graph g;
    g.nodes = nodes;
    g.nodes.emplace(c.node.id, c.node);
    EXPECT_EQ(render::tree(g, {c.node.id}), c.text + "\n");
  }
}

TEST(Rows, TreeGlyphsAndNodesReachedTwice) {
  reducer::Graph g;
  auto add = [&](const std::string& id, std::vector<std::string> children) {
    Node n = agent(id);
    n.kind = id.find('/') == std::string::npos ? NodeKind::Session : NodeKind::Agent;
    n.children = std::move(children);
    g.nodes.emplace(id, n);
  };
  // c is listed twice under r, and also under b; b/d sits under the last child.
  add("p:r", {"p:r/a", "p:r/c", "p:r/c", "p:r/b"});
  add("p:r/a", {});
  add("p:r/b", {"p:r/c", "p:r/b/d", "p:r/b/e"});
  add("p:r/c", {});
  add("p:r/b/d", {});
  add("p:r/b/e", {});
  std::string ascii;
  auto rows = render::lines(g, {"p:r"}, render::ASCII_GLYPHS);
  // The root row gets no prefix, and for every other row only its first span, the branch glyph, is
  // kept. The output shows c once, with its repeat under r and its mention under b both dropped.
  // The children of the last child are indented with spaces instead of a bar.
  for (std::size_t i = 0; i < rows.size(); ++i) ascii += (i == 0 ? "" : rows[i][0].text) + "|\n";
  EXPECT_EQ(ascii,
            "|\n"
            "|- |\n"
            "|- |\n"
            "`- |\n"
            "   |- |\n"
            "   `- |\n");
  // tree uses the Unicode glyphs, and each agent is named by the last segment of its id.
  EXPECT_EQ(render::tree(g, {"p:r"}),
            "p:r  [working]\n"
            "├─ agent a  [working]\n"
            "├─ agent c  [working]\n"
            "└─ agent b  [working]\n"
            "   ├─ agent d  [working]\n"
            "   └─ agent e  [working]\n");
}

}  // namespace
