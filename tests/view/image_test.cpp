/*
 * Checks the SVG writer against golden files and against exact facts about the markup it emits.
 * The helpers split a picture into elements, pick the ones holding a fragment, or list the texts
 * in order, so assertions can target a card, rule or line without matching the whole document.
 * Graph builders set up sessions with callouts, many agents, many tasks, deep chains or blocked
 * agents. Each test then pins down one layout rule: section spacing, indent narrowing, caps on
 * cards and callouts, title cutting, escaping or the footer time. Each dark picture must equal the
 * light one with every palette colour swapped.
 */
#include "view/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "image_support.hpp"

namespace {

using namespace imagetest;
using image::ThemeArg;

const std::string root_id = "claude-code:5f2c1a9e-0000";

/// The golden picture `name`: tests/golden/{name}.svg, one element a line.
std::vector<std::string> golden(std::string_view name) {
  // Reads the golden file under KESTRUNE_TESTS_DIR line by line. A missing file gives an empty
  // vector, which expect_golden reports as a failure.
  std::ifstream in(fmt::format("{}/golden/{}.svg", KESTRUNE_TESTS_DIR, name));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// Compares a picture with its golden text element by element.
void expect_golden(std::string_view svg, std::string_view name) {
  std::vector<std::string> want = golden(name);
  ASSERT_FALSE(want.empty()) << "no golden " << name;
  std::vector<std::string> got = elements(svg);
  // Runs to the longer of the two lengths and shows "(none)" for the missing side, so extra or
  // missing elements are reported by index instead of hiding behind a size mismatch.
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)")
        << name << ": element " << i;
  }
}

/// `svg` with every colour of the light palette replaced by its dark one.
std::string darkened(std::string svg) {
  const image::Palette& l = image::palette(ThemeArg::Light);
  const image::Palette& d = image::palette(ThemeArg::Dark);
  // from and to must line up index by index, since a light colour is replaced by the dark one at
  // the same position.
  const std::string_view from[] = {l.bg,   l.panel,   l.panel_2,    l.text, l.muted,
                                   l.faint, l.line,   l.working,    l.input, l.input_soft,
                                   l.idle,  l.completed, l.failed};
  const std::string_view to[] = {d.bg,   d.panel,   d.panel_2,    d.text, d.muted,
                                 d.faint, d.line,   d.working,    d.input, d.input_soft,
                                 d.idle,  d.completed, d.failed};
  std::string out;
  // Scans once from left to right, replacing the first light colour that matches at each position.
  // Output is never rescanned, so a dark colour already written cannot be swapped again.
  for (std::size_t i = 0; i < svg.size();) {
    bool swapped = false;
    for (std::size_t k = 0; k < std::size(from) && !swapped; ++k)
      if (svg.compare(i, from[k].size(), from[k]) == 0) {
        out += to[k];
        i += from[k].size();
        swapped = true;
      }
    if (!swapped) out += svg[i++];
  }
  return out;
}

std::string picture(const reducer::Graph& graph, ThemeArg theme = ThemeArg::Light) {
  return image::svg(graph, graph.roots, {stamp(), theme});
}

/// The elements of `svg` that contain `part`.
std::vector<std::string> having(std::string_view svg, std::string_view part) {
  std::vector<std::string> out;
  for (std::string& e : elements(svg))
    if (e.find(part) != std::string::npos) out.push_back(std::move(e));
  return out;
}

/// The text elements' contents, in drawing order.
std::vector<std::string> texts(std::string_view svg) {
  std::vector<std::string> all = elements(svg), out;
  // A text's content is the element right after its opening tag; if that element is the closing
  // tag, the text was empty.
  for (std::size_t i = 0; i + 1 < all.size(); ++i)
    if (all[i].starts_with("<text ")) out.push_back(all[i + 1] == "</text>" ? "" : all[i + 1]);
  return out;
}

TEST(ImageNumber, ShortestDecimalOfTheFloat) {
  struct Case {
    float value;
    std::string_view text;
  };
  // Each value prints as the shortest decimal that reads back as the same float, with no exponent;
  // negative zero prints as "0".
  for (const Case& c : std::vector<Case>{{540, "540"},
                                         {13.5f, "13.5"},
                                         {0.14f, "0.14"},
                                         {0.1f + 0.2f, "0.3"},
                                         {59.078205f, "59.078205"},
                                         {1.0f / 3, "0.33333334"},
                                         {-0.0f, "0"},
                                         {-2.5f, "-2.5"},
                                         {1e-7f, "0.0000001"},
                                         {16777216, "16777216"}}) {
    std::string out;
    // number appends to out rather than returning a string.
    image::number(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(ImageElements, WritersEscapeTextsAndOrderAttributes) {
  std::string out;
  // The quote, ampersand, apostrophe and angle brackets become entities. The override character
  // and the tab together leave one space, while the control byte and the two noncharacters each
  // become a space. The attributes come out in a fixed order.
  image::text(out, 1.5f, 2, 13, 600, "#c26a00", image::Anchor::Middle,
              "a \"b\" & 'c' <d>\u202E\te\x01" "f\uFFFEg\uFFFF");
  EXPECT_EQ(out,
            "<text x=\"1.5\" y=\"2\" font-size=\"13\" font-weight=\"600\" fill=\"#c26a00\" "
            "text-anchor=\"middle\">a &quot;b&quot; &amp; &apos;c&apos; &lt;d&gt; e f g "
            "</text>");
  out.clear();
  image::rect(out, 20, 30.25f, 500, 40, 10, "#ffffff", image::Stroke{"#e5e4df", 1});
  // With no stroke argument, no stroke attributes are written.
  image::rect(out, 0, 0, 3, 4, 1.5f, "#fff4e2");
  EXPECT_EQ(out,
            "<rect x=\"20\" y=\"30.25\" width=\"500\" height=\"40\" rx=\"10\" fill=\"#ffffff\" "
            "stroke=\"#e5e4df\" stroke-width=\"1\"/>"
            "<rect x=\"0\" y=\"0\" width=\"3\" height=\"4\" rx=\"1.5\" fill=\"#fff4e2\"/>");
}

TEST(ImagePill, LabelBoxAndStaleMark) {
  const image::Palette& c = image::palette(ThemeArg::Light);
  std::string out;
  image::pill(out, c, State::Idle, false, 100, 10);
  // "Idle" is 11 × 1.64 × 1.07 = 19.3028 wide (as a float), the box 16 more.
  EXPECT_EQ(out,
            "<rect x=\"100\" y=\"10\" width=\"35.302803\" height=\"19\" rx=\"9.5\" fill=\"#8a8a91\" "
            "fill-opacity=\"0.14\"/><text x=\"117.6514\" y=\"23.5\" font-size=\"11\" "
            "font-weight=\"650\" fill=\"#8a8a91\" text-anchor=\"middle\">Idle</text>");
  out.clear();
  image::pill(out, c, State::Failed, true, 0, 0);
  // A stale pill puts a "stale?" text in the failed colour before the usual rect and label, which
  // makes seven elements counting contents and closing tags.
  std::vector<std::string> e = elements(out);
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[1], "stale?");
  EXPECT_TRUE(e[0].starts_with("<text x=\"")) << e[0];
  EXPECT_NE(e[0].find("font-size=\"11.5\" font-weight=\"650\" fill=\"#d93025\" text-anchor=\"start\""),
            std::string::npos);
  EXPECT_TRUE(e[3].starts_with("<rect ")) << e[3];
  EXPECT_EQ(e[5], "Failed");
}

TEST(ImageSvg, EmptyGraphIsBackgroundAndFooter) {
  reducer::Graph empty;
  // With no roots the picture is only the background and the footer: 540 wide, 58 high, with the
  // footer baseline at 38.
  EXPECT_EQ(picture(empty),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"540\" height=\"58\" "
            "viewBox=\"0 0 540 58\" font-family=\"Inter, -apple-system, 'Segoe UI', "
            "'Helvetica Neue', Helvetica, Arial, 'Noto Sans', 'DejaVu Sans', 'Liberation Sans', "
            "sans-serif\"><rect width=\"100%\" height=\"100%\" fill=\"#f6f6f3\"/>"
            "<text x=\"20\" y=\"38\" font-size=\"11\" font-weight=\"400\" fill=\"#9c9ca3\" "
            "text-anchor=\"start\">kestrune</text>"
            "<text x=\"520\" y=\"38\" font-size=\"11\" font-weight=\"400\" fill=\"#9c9ca3\" "
            "text-anchor=\"end\">as of 2026-03-01 10:30:05 UTC</text></svg>");
  // The dark theme changes only colours, never layout.
  EXPECT_EQ(picture(empty, ThemeArg::Dark), darkened(picture(empty)));
  // Roots that aren't in the graph draw nothing.
  EXPECT_EQ(image::svg(empty, {"codex:gone"}, {stamp()}), picture(empty));
}

/// A session that needs the user, with agents that need it too, one blocked
/// on a stale one, and a task of each kind.
reducer::Graph callouts_graph() {
  GraphBuilder g;
  Node& root = g.session(root_id, State::InputRequired);
  root.title = "Ship the \"billing\" fix";
  root.cwd = "/home/me/src/payments";
  root.attention = "Approve the plan";
  g.tasks(root_id, "cip");
  root.tasks[1].active_text = "Writing the migration";
  Node& a = g.agent(root_id, root_id + "/a1", State::InputRequired);
  a.agent_type = "Explore";
  a.title = "Find callers";
  a.purpose = "Find every caller of the old billing API";
  Node& b = g.agent(root_id, root_id + "/a2", State::Working);
  b.purpose = "Write tests";
  b.stale = true;
  b.background = true;
  g.tasks(root_id + "/a2", "cp");
  Node& c = g.agent(root_id + "/a2", root_id + "/a3", State::Completed);
  c.title = "Lint";
  c.headline = "Ran the linter";
  // b waits on a3 and a1, and both ids exist in the graph by now.
  b.blocked = reducer::Blocked{{root_id + "/a3", root_id + "/a1"}, 1, 0, 2, false};
  return std::move(g.graph);
}

TEST(ImageSvg, GoldenCallouts) {
  std::string light = picture(callouts_graph());
  expect_golden(light, "picture_callouts");
  // The dark picture is checked against the same light string that was compared with the golden
  // file.
  EXPECT_EQ(picture(callouts_graph(), ThemeArg::Dark), darkened(light));
}

/// A session with 40 agents, a few levels deep.
reducer::Graph many_agents_graph() {
  GraphBuilder g;
  Node& root = g.session(root_id, State::Working);
  root.title = "Big fan-out";
  for (int i = 1; i <= 40; ++i) {
    // Agents 1 to 3 hang off the root. After that agent i goes under a((i - 1) % 3 + 1), so a4 is
    // under a1, a6 under a3 and a7 under a1 again.
    std::string parent = i <= 3 ? root_id : fmt::format("{}/a{}", root_id, (i - 1) % 3 + 1);
    Node& a = g.agent(parent, fmt::format("{}/a{}", root_id, i),
                      i % 5 == 0 ? State::Completed : State::Working);
    a.agent_type = "worker";
    a.title = fmt::format("Part {}", i);
  }
  return std::move(g.graph);
}

TEST(ImageSvg, GoldenThirtyOneCardsAndMoreAgents) {
  std::string svg = picture(many_agents_graph());
  expect_golden(svg, "picture_many_agents");
  // 30 agent cards plus the root's card, so 10 of the 40 agents are left out and counted instead.
  EXPECT_EQ(having(svg, "rx=\"10\"").size(), 31u);
  EXPECT_EQ(having(svg, "<path d=\"M").size(), 30u);  // a connector per agent card
  auto t = texts(svg);
  EXPECT_NE(std::find(t.begin(), t.end(), "+10 more agents"), t.end());
  // The header counts all 40 agents, not only the ones drawn, and shows the first eight characters
  // of the id after the colon.
  EXPECT_NE(std::find(t.begin(), t.end(), "claude-code · 5f2c1a9e · 40 agents"), t.end());
}

/// A session with 13 tasks, no agents.
reducer::Graph tasks_graph() {
  GraphBuilder g;
  Node& root = g.session(root_id, State::Working);
  root.cwd = "C:\\Users\\me\\shop\\";
  // The four "c" entries match the "4/13 DONE" count and the four struck lines below.
  g.tasks(root_id, "cccicppppppp" "p");
  root.tasks[0].text = "A very long first task that goes on and on well past the width of the "
                       "picture so that it has to be cut short";
  root.tasks[3].active_text = "Running the checks";
  return std::move(g.graph);
}

TEST(ImageSvg, GoldenTwelveTasksAndMore) {
  std::string svg = picture(tasks_graph());
  expect_golden(svg, "picture_tasks");
  auto t = texts(svg);
  EXPECT_EQ(t[0], "shop");  // the folder's last name, split at "\"
  EXPECT_NE(std::find(t.begin(), t.end(), "TASKS · 4/13 DONE"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "+1 more"), t.end());
  // Only 12 task rows are drawn; the thirteenth is counted in "+1 more".
  EXPECT_EQ(std::count(t.begin(), t.end(), "Task 12"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "Task 13"), 0);
  EXPECT_EQ(having(svg, "<line ").size(), 4u);  // struck through: the completed ones
}

TEST(ImageSvg, SectionsAreRuledApart) {
  GraphBuilder g;
  g.session("codex:019a0000-1111", State::Idle).title = "First";
  g.session("cursor:2222", State::Completed);
  g.session("claude-code:3333", State::Failed).purpose = "Third";
  std::string svg = picture(g.graph);
  // Each bare section is 58 + 40 + 8 high: the first from 20 to 126, a rule
  // at 134, the second from 156.
  auto rules = having(svg, "<line ");
  ASSERT_EQ(rules.size(), 2u);
  // The rule sits 8 below the first section's end at 126. The second section starts 22 below the
  // rule at 156 and ends at 262, so its rule lands at 270.
  EXPECT_EQ(rules[0],
            "<line x1=\"20\" y1=\"134\" x2=\"520\" y2=\"134\" stroke=\"#e5e4df\" "
            "stroke-width=\"1\"/>");
  EXPECT_EQ(rules[1],
            "<line x1=\"20\" y1=\"270\" x2=\"520\" y2=\"270\" stroke=\"#e5e4df\" "
            "stroke-width=\"1\"/>");
  auto titles = having(svg, "font-size=\"20\"");
  ASSERT_EQ(titles.size(), 3u);
  // The second title's baseline is 20 below its section's top at 156.
  EXPECT_NE(titles[1].find("y=\"176\""), std::string::npos) << titles[1];
  auto t = texts(svg);
  EXPECT_EQ(t[0], "First");
  EXPECT_NE(std::find(t.begin(), t.end(), "Session"), t.end());  // no title, no folder
  EXPECT_NE(std::find(t.begin(), t.end(), "Third"), t.end());    // the card's name
  EXPECT_NE(svg.find("height=\"436\""), std::string::npos);  // 20 + 3 × 106 + 2 × 30 + 6 + 32
  // A missing root among them is skipped without a rule of its own.
  std::string with_gap = image::svg(g.graph, {"x:gone", g.graph.roots[0]}, {stamp()});
  EXPECT_EQ(having(with_gap, "<line ").size(), 0u);
}

TEST(ImageSvg, LongTitleIsCutToLeaveRoomForThePill) {
  GraphBuilder g;
  Node& root = g.session(root_id, State::Working);
  root.title = std::string(80, 'W');
  root.stale = true;
  std::string svg = picture(g.graph);
  std::string title = texts(svg)[0];
  // The pill needs the state label plus 16 of padding, an 8 gap and the width of the stale mark.
  float pill = image::text_width("Working", true, 11) + 16 + 8 +
               image::text_width("stale?", true, 11.5f);
  EXPECT_TRUE(title.ends_with("…"));
  EXPECT_LE(image::text_width(title, true, 20), 490 - pill);
  // Dropping the 3-byte ellipsis and adding one more W must overflow, so the cut keeps as much as
  // fits.
  EXPECT_GT(image::text_width(title.substr(0, title.size() - 3) + "W…", true, 20), 490 - pill);
  auto t = texts(svg);
  EXPECT_EQ(std::count(t.begin(), t.end(), "stale?"), 2);  // the title's pill and the card's
  EXPECT_NE(svg.find("fill=\"#d93025\" text-anchor=\"start\">stale?</text>"), std::string::npos);
}

TEST(ImageSvg, DeepTreesNarrowTheIndent) {
  struct Case {
    int depth;
    std::string_view last_x;
  };
  // The indent is min(132 / depth, 22): 22 down to depth 6, 12 at depth 11.
  for (const Case& c : std::vector<Case>{{1, "42"}, {6, "152"}, {7, "152"}, {11, "152"}}) {
    GraphBuilder g;
    g.session(root_id);
    std::string parent = root_id;
    for (int d = 1; d <= c.depth; ++d) {
      std::string id = fmt::format("{}/d{}", root_id, d);
      g.agent(parent, id);
      parent = id;
    }
    auto cards = having(picture(g.graph), "rx=\"10\"");
    ASSERT_EQ(cards.size(), static_cast<std::size_t>(c.depth + 1));
    EXPECT_TRUE(cards.back().starts_with(fmt::format("<rect x=\"{}\"", c.last_x)))
        << c.depth << ": " << cards.back();
  }
  // 132 / 7 as a float, plus 20.
  {
    GraphBuilder g;
    g.session(root_id);
    std::string parent = root_id;
    for (int d = 1; d <= 7; ++d) {
      std::string id = fmt::format("{}/d{}", root_id, d);
      g.agent(parent, id);
      parent = id;
    }
    auto cards = having(picture(g.graph), "rx=\"10\"");
    // With seven levels the first agent card sits one indent in: 20 + 132 / 7 = 38.857143.
    EXPECT_TRUE(cards[1].starts_with("<rect x=\"38.857143\"")) << cards[1];
  }
  GraphBuilder g;
  g.session(root_id);
  g.agent(root_id, root_id + "/d1");
  g.agent(root_id + "/d1", root_id + "/d2");
  for (int d = 3; d <= 11; ++d)
    g.agent(fmt::format("{}/d{}", root_id, d - 1), fmt::format("{}/d{}", root_id, d));
  auto cards = having(picture(g.graph), "rx=\"10\"");
  // With eleven levels the indent is 12, so the first agent card starts at 32.
  EXPECT_TRUE(cards[1].starts_with("<rect x=\"32\"")) << cards[1];  // 12 × 1 + 20
}

TEST(ImageSvg, MoreAgentsLineCountsTheHiddenOnes) {
  for (int agents : {30, 31, 45}) {
    GraphBuilder g;
    g.session(root_id);
    for (int i = 1; i <= agents; ++i) g.agent(root_id, fmt::format("{}/a{}", root_id, i));
    std::string svg = picture(g.graph);
    auto more = having(svg, "more agent");
    // There are at most 31 cards, the root and 30 agents. The rest go into one count line, which
    // is singular for one agent.
    EXPECT_EQ(having(svg, "rx=\"10\"").size(), std::min(agents + 1, 31));
    if (agents == 30) {
      EXPECT_TRUE(more.empty());
    } else {
      auto t = texts(svg);
      std::string want = agents == 31 ? "+1 more agent" : "+15 more agents";
      EXPECT_NE(std::find(t.begin(), t.end(), want), t.end()) << agents;
    }
  }
}

TEST(ImageSvg, AtMostThreeCalloutsThenACount) {
  GraphBuilder g;
  g.session(root_id, State::InputRequired).title = "Root";
  for (int i = 1; i <= 4; ++i) {
    Node& a = g.agent(root_id, fmt::format("{}/a{}", root_id, i), State::InputRequired);
    a.title = fmt::format("Agent {}", i);
    // Agent 2 has no attention text, so its callout falls back to "waiting for input".
    a.attention = i == 2 ? std::optional<std::string>() : std::optional<std::string>("Allow it?");
  }
  std::string svg = picture(g.graph);
  auto t = texts(svg);
  auto callout = [&](std::string_view text) { return std::find(t.begin(), t.end(), text) != t.end(); };
  EXPECT_TRUE(callout("Root needs you: waiting for input"));
  EXPECT_TRUE(callout("Agent 1 needs you: Allow it?"));
  EXPECT_TRUE(callout("Agent 2 needs you: waiting for input"));
  // Only three callouts are drawn, for the root and agents 1 and 2. Agents 3 and 4 are counted in
  // the "+2 more" line, and each drawn callout has one filled background.
  EXPECT_FALSE(callout("Agent 3 needs you: Allow it?"));
  EXPECT_TRUE(callout("+2 more need you"));
  EXPECT_EQ(having(svg, "fill=\"#fff4e2\"").size(), 3u);
}

TEST(ImageSvg, BlockedLineNamesWhatItWaitsOn) {
  struct Case {
    reducer::Blocked blocked;
    std::string line;
  };
  const std::string a = root_id + "/a", b = root_id + "/b", c = root_id + "/c";
  // By these cases, the ids are named up to two at a time with the rest counted, the deadlock flag
  // adds the "Deadlock" prefix, and the counts of starting agents and open tasks pick their
  // plurals.
  for (const Case& k : std::vector<Case>{
           {{{a, b, c}, 0, 3, 0, true},
            "Deadlock · Waiting on Agent a, worker b (looks stuck), 1 more"},
           {{{"codex:0123456789ab"}, 1, 1, 1, false},
            "Waiting on 01234567 · 1 agent starting · 1 open task ahead"},
           {{{}, 3, 0, 2, false}, "3 agents starting · 2 open tasks ahead"},
       }) {
    GraphBuilder g;
    g.session(root_id);
    g.agent(root_id, a);
    g.agent(root_id, b).agent_type = "worker";
    // b's type "worker" replaces the generic "Agent" name, and b being stale adds "(looks stuck)".
    // Ids with no separator are shown as their first eight characters.
    g.graph.nodes.at(b).stale = true;
    g.agent(root_id, c);
    Node& w = g.agent(root_id, root_id + "/w");
    w.blocked = k.blocked;
    std::string svg = picture(g.graph);
    // The blocked line is the only one in `working` at weight 500.
    auto lines = having(svg, "font-size=\"12.5\" font-weight=\"500\" fill=\"#2f6fed\"");
    std::string joined;
    for (const std::string& e : lines) {
      // Each matching opening tag is found again in svg to read its content up to the next tag.
      // The pieces are joined with spaces because the blocked line may wrap.
      std::size_t open = svg.find(e) + e.size();
      joined += (joined.empty() ? "" : " ") + svg.substr(open, svg.find('<', open) - open);
    }
    EXPECT_EQ(joined, k.line);
  }
}

TEST(ImageSvg, NamesAreEscapedAndCleaned) {
  GraphBuilder g;
  g.session(root_id).title = "<b>\"Tom\" & Jerry's\u202E\u200F\u061C\u2066\x07" "bell</b>";
  auto t = texts(picture(g.graph));
  // The run of direction controls and the bell character collapses to one space, and the markup
  // characters are escaped as entities.
  EXPECT_EQ(t[0], "&lt;b&gt;&quot;Tom&quot; &amp; Jerry&apos;s bell&lt;/b&gt;");
}

TEST(ImageSvg, FooterShowsTheTimeHandedIn) {
  reducer::Graph empty;
  auto at = *clock::parse("1999-12-31T23:59:59.999Z");
  auto t = texts(image::svg(empty, {}, {at}));
  // Only the time passed in is shown, to the second, and the fraction is dropped rather than
  // rounded up.
  EXPECT_EQ(t.back(), "as of 1999-12-31 23:59:59 UTC");
}

}  // namespace
