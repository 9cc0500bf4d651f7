/*
 * Tests the command-line layer in two parts. First, the session-choosing functions of cli
 * (match_session, pick_roots, recent_roots, only) run on hand-built Graphs. Second, the tree and
 * snapshot commands run end to end as a program over a temporary data folder of Claude Code event
 * logs. Env and Data pin KESTRUNE_NOW to now_text, so the ago() times written into logs are
 * measured against the same fixed now. Expected outputs are matched byte for byte, so changes to
 * wording, order or spacing in the commands show up here.
 */
#include "cli/cli.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "support.hpp"
#include "support/events.hpp"

namespace {

namespace fs = std::filesystem;
using reducer::Graph;
using reducer::Node;
using testsupport::read_file;
using testsupport::TempDir;

using testsupport::ago;
using testsupport::now;
using testsupport::now_text;

/// Sets environment variables for one test and restores them after.
class Env {
 public:
  // Clears each variable testsupport::no_links lists and the Claude Code session id, so the shell
  // running the tests can't supply a current session, and fixes KESTRUNE_NOW.
  Env() {
    for (const auto& [name, value] : testsupport::no_links()) unset(name);
    unset("CLAUDE_CODE_SESSION_ID");
    set("KESTRUNE_NOW", now_text);
  }
  ~Env() {
    // Each variable goes back to the value it had before the first set or unset, or is removed if
    // it had none.
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Only the first save records a value, so later set calls can't overwrite the original that
    // the destructor restores.
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

/// A hand-made graph: nodes with parents, cwd and times; roots in the order given.
Graph graph(std::vector<Node> nodes, std::vector<std::string> roots) {
  Graph g;
  for (Node& n : nodes) g.nodes.emplace(n.id, std::move(n));
  // Roots are taken as given, not worked out from parents.
  g.roots = std::move(roots);
  return g;
}

Node node(const std::string& id, std::optional<std::string> parent = std::nullopt,
          std::vector<std::string> children = {}) {
  Node n;
  n.id = id;
  n.parent = std::move(parent);
  n.children = std::move(children);
  // Each node's last event is ago(0), so it counts as recent unless a test changes it.
  n.last_event_at = ago(0);
  return n;
}

// ---- Session choice --------------------------------------------------------

TEST(MatchSession, ExactIdsPrefixesAndAmbiguity) {
  Graph g = graph({node("codex:ab"), node("codex:abc"), node("claude-code:e1x"),
                   node("codex:s", std::nullopt, {"codex:s/e1f"}), node("codex:s/e1f", "codex:s")},
                  {});
  // An exact id wins even though codex:abc also starts with it. A shorter text finds its single
  // match. e1 is found in both claude-code:e1x and the agent codex:s/e1f, so it is ambiguous. An
  // empty text fails among several nodes but picks the only node of a one-node graph.
  EXPECT_EQ(cli::match_session(g, "codex:ab"), "codex:ab");
  EXPECT_EQ(cli::match_session(g, "abc"), "codex:abc");
  EXPECT_EQ(cli::match_session(g, "claude"), "claude-code:e1x");
  EXPECT_EQ(cli::match_session(g, "e1"),
            std::unexpected("e1 matches 2 sessions or agents; use more of the id"));
  EXPECT_EQ(cli::match_session(g, "zz"), std::unexpected("no session matches zz"));
  EXPECT_FALSE(cli::match_session(g, ""));
  EXPECT_EQ(cli::match_session(graph({node("p:only")}, {}), ""), "p:only");
}

TEST(PickRoots, RecentRootsOrTheLatestOne) {
  Env env;
  Node exact = node("p:exact"), old = node("p:old"), bad = node("p:bad");
  // The edge of the day: exact is 86 400 s old and kept, old is one second past it and dropped,
  // and bad has a time that can't be read.
  exact.last_event_at = ago(86'400);
  old.last_event_at = ago(86'401);
  bad.last_event_at = "yesterday";
  Graph g = graph({exact, old, bad}, {"p:bad", "p:exact", "p:old"});
  EXPECT_EQ(cli::pick_roots(g, "ignored", true, std::nullopt),
            std::vector<std::string>{"p:exact"});
  EXPECT_EQ(cli::recent_roots(g, false, now - std::chrono::seconds(86'400)),
            std::vector<std::string>{"p:exact"});
  // With true, recent_roots keeps every root whatever its time, the unreadable one included.
  EXPECT_EQ(cli::recent_roots(g, true, now).size(), 3u);

  Graph stale = graph({old, bad}, {"p:old", "p:bad"});
  // When no root is recent, the latest readable one is given alone: old rather than bad.
  EXPECT_EQ(cli::pick_roots(stale, std::nullopt, true, std::nullopt),
            std::vector<std::string>{"p:old"});
  EXPECT_EQ(cli::pick_roots(Graph{}, std::nullopt, true, std::nullopt),
            std::vector<std::string>{});
}

TEST(PickRoots, CurrentSessionThenThisFolderThenTheLatest) {
  Env env;
  Node here1 = node("codex:here1"), here2 = node("codex:here2"), other = node("codex:currentx");
  // Both cwd texts name /w/proj with an extra slash; the folder /w/proj yields codex:here1 alone.
  here1.cwd = "/w/proj/";
  here2.cwd = "/w//proj";
  Graph g = graph({here1, here2, other, node("claude-code:cc", std::nullopt, {"claude-code:cc/a"}),
                   node("claude-code:cc/a", "claude-code:cc")},
                  {"codex:currentx", "codex:here1", "codex:here2", "claude-code:cc"});
  auto pick = [&](std::optional<std::string> session, std::optional<fs::path> folder) {
    return cli::pick_roots(g, session, false, folder);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(pick(std::nullopt, fs::path("/w/proj")), V{"codex:here1"});
  // With no current session in the environment, current is matched as text and finds
  // codex:currentx, whatever the folder.
  EXPECT_EQ(pick("current", fs::path("/elsewhere")), V{"codex:currentx"});
  EXPECT_EQ(pick("current", std::nullopt), V{"codex:currentx"});

  env.set("CLAUDE_CODE_SESSION_ID", "cc");
  // A Claude Code session id in the environment outranks the folder: cc is found as
  // claude-code:cc.
  EXPECT_EQ(pick(std::nullopt, fs::path("/w/proj")), V{"claude-code:cc"});
  env.set("KESTRUNE_PARENT", "codex:missing");
  // A KESTRUNE_PARENT naming no node falls back to the Claude Code session. One naming an agent
  // under an existing session picks that session, codex:here2.
  EXPECT_EQ(pick("current", std::nullopt), V{"claude-code:cc"});
  env.set("KESTRUNE_PARENT", "codex:here2/agent1");
  EXPECT_EQ(pick("current", std::nullopt), V{"codex:here2"});

  // here is in both here1 and here2. cc/a as a short text finds nothing, while the agent's whole
  // id picks it.
  EXPECT_EQ(pick("here", std::nullopt),
            std::unexpected("here matches 2 sessions or agents; use more of the id"));
  EXPECT_EQ(pick("cc/a", std::nullopt), std::unexpected("no session matches cc/a"));
  EXPECT_EQ(pick("claude-code:cc/a", std::nullopt), V{"claude-code:cc/a"});
}

TEST(Only, KeepsWhatTheChosenSessionsDependOn) {
  Node a = node("p:A", std::nullopt, {"p:A/a"});
  Node aa = node("p:A/a", "p:A");
  aa.waits.push_back({"w", "p:B", std::nullopt, true, false, "t", std::nullopt});
  aa.messages.push_back({"m", reducer::Direction::Sent, "p:C/c", std::nullopt, std::nullopt,
                         std::nullopt, "t"});
  Node b = node("p:B", std::nullopt, {"p:B/b"});
  Node bb = node("p:B/b", "p:B");
  b.messages.push_back({"m2", reducer::Direction::Sent, "p:D", std::nullopt, std::nullopt,
                        std::nullopt, "t"});
  b.spawns.push_back({"c", event::SpawnKind::Session, std::nullopt, std::nullopt, false,
                      std::nullopt, std::nullopt, "p:F", false, "t"});
  Node c = node("p:C", std::nullopt, {"p:C/c"});
  Node cc = node("p:C/c", "p:C");
  Graph g = graph({a, aa, b, bb, c, cc, node("p:D"), node("p:E"), node("p:F")},
                  {"p:F", "p:E", "p:D", "p:C", "p:B", "p:A"});

  // Trace: p:A/a is chosen and p:nothing is ignored. Its session p:A comes along. Its wait on p:B
  // and its message to p:C/c bring in B and C with their agents, and B's spawn of p:F brings in F.
  // B's sent message to p:D does not bring in D, and E is unrelated.
  Graph cut = cli::only(g, {"p:A/a", "p:nothing"});
  EXPECT_EQ(cut.roots, (std::vector<std::string>{"p:A", "p:B", "p:C", "p:F"}));
  std::vector<std::string> ids;
  for (const auto& [id, n] : cut.nodes) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p:A", "p:A/a", "p:B", "p:B/b", "p:C", "p:C/c", "p:F"}));

  // Choosing only unknown ids leaves an empty graph, not the whole one.
  Graph none = cli::only(g, {"p:nothing"});
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_TRUE(none.roots.empty());
}

// ---- The commands, end to end ----------------------------------------------

/// A data folder with logs, and a way to run the program on it.
struct Data {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path events = data / "events";
  // Counter that gives each log line a distinct id: 01JX followed by the count padded to 22
  // digits.
  int ids = 0;

  Data() { fs::create_directories(events); }

  /// Appends events (ts, type, node, data, parent) to the log `name`.
  void log(const std::string& name,
           const std::vector<std::tuple<std::string, std::string, std::string, std::string,
                                        std::optional<std::string>>>& list) {
    std::string text;
    for (const auto& [ts, type, node, data, parent] : list) {
      text += testsupport::claude_code_line(fmt::format("01JX{:022d}", ++ids), ts, type, node, data,
                                            parent);
    }
    std::ofstream(events / (name + ".jsonl"), std::ios::app) << text;
  }

  testsupport::Result run(std::vector<std::string> args,
                          std::map<std::string, std::string> env = {}) const {
    // emplace leaves any value the caller passed in place, so a test can set its own KESTRUNE_NOW;
    // HOME is the temporary folder.
    env.emplace("KESTRUNE_HOME", data.string());
    env.emplace("KESTRUNE_NOW", now_text);
    env.emplace("HOME", tmp.path().string());
    return testsupport::run(args, "", env);
  }
};

const std::string hint =
    "Run `kestrune install claude-code` (or `install codex`), then start a new session.";

/// A recent session whose agent went quiet 45 minutes ago, and an old one.
void sessions(Data& d) {
  // The session started 2700 s, that is 45 minutes, ago. Its agent's last event is three seconds
  // later, and the session reported status 60 s ago, so only the agent has been quiet long.
  const std::string s = "claude-code:e0000002";
  d.log("claude-code-e0000002",
        {{ago(2700), "session.started", s, R"({"cwd":"/Users/me/search-indexer"})", std::nullopt},
         {ago(2699), "spawn.requested", s,
          R"({"call_id":"c1","agent_type":"Explore","purpose":"Profile the slow bulk import"})",
          std::nullopt},
         {ago(2698), "agent.spawned", s + "/a91d0160", R"({"agent_type":"Explore"})", std::nullopt},
         {ago(60), "status", s, R"({"state":"working","summary":"Rebuilding the index schema"})",
          std::nullopt}});
  // Three days old, so shown only with --all.
  d.log("claude-code-old", {{ago(3 * 86'400), "session.started", "claude-code:old00001",
                             R"({"title":"Old work"})", std::nullopt}});
}

TEST(TreeCommand, ShowsRecentSessionsWithTheirAgents) {
  Data d;
  sessions(d);
  auto r = d.run({"tree"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // By default the agent, quiet for 45 minutes, is marked stale and the session line says it looks
  // stuck; the old session is hidden.
  EXPECT_EQ(r.out,
            "claude-code:e0000002  search-indexer  [working]  Rebuilding the index schema  "
            "waiting on 1 node (0 open tasks), Explore a91d0160 looks stuck\n"
            "└─ Explore a91d0160  [working] (stale?)  Profile the slow bulk import\n");

  auto all = d.run({"tree", "--all", "--stale-minutes", "60"});
  EXPECT_EQ(all.status, 0);
  // A 60-minute threshold clears the stale marks, and --all adds the old session, shown as idle.
  EXPECT_EQ(all.out,
            "claude-code:e0000002  search-indexer  [working]  Rebuilding the index schema  "
            "waiting on 1 node (0 open tasks)\n"
            "└─ Explore a91d0160  [working]  Profile the slow bulk import\n"
            "claude-code:old00001  Old work  [idle]\n");

  // A threshold too long to count in nanoseconds is "never", not a wrapped
  // negative that would call everything stale.
  auto never = d.run({"tree", "--stale-minutes", "18446744073709551615"});
  EXPECT_EQ(never.status, 0);
  EXPECT_EQ(never.out.find("stale?"), std::string::npos) << never.out;

  // A non-number, a repeated flag and a stray argument are usage errors with status 2.
  EXPECT_EQ(d.run({"tree", "--stale-minutes", "x"}).status, 2);
  EXPECT_EQ(d.run({"tree", "--all", "--all"}).status, 2);
  EXPECT_EQ(d.run({"tree", "stray"}).status, 2);
}

TEST(TreeCommand, TimesPastTheYear2262AreReadLikeAnyOther) {
  // Nanoseconds since 1970 pass 64 bits in April 2262: the times of the log
  // and of KESTRUNE_NOW after that still order, date and pick the roots.
  Data d;
  d.log("claude-code-late",
        {{"2300-01-01T00:00:00Z", "session.started", "claude-code:late0001",
          R"({"title":"Late work"})", std::nullopt},
         {"2300-01-01T00:00:05.5Z", "status", "claude-code:late0001",
          R"({"state":"completed","summary":"Done in 2300"})", std::nullopt}});
  d.log("claude-code-early", {{"2299-12-25T00:00:00Z", "session.started",
                               "claude-code:early001", R"({"title":"Early work"})", std::nullopt}});
  // Now is noon on the late session's day, so the early one, about a week before, falls outside
  // the last 24 hours and only late0001 shows.
  auto r = d.run({"tree"}, {{"KESTRUNE_NOW", "2300-01-01T12:00:00Z"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "claude-code:late0001  Late work  [completed]  Done in 2300\n");
  auto json = d.run({"snapshot", "--json"}, {{"KESTRUNE_NOW", "2300-01-01T12:00:00Z"}});
  EXPECT_EQ(json.status, 0);
  // The fraction of a second reaches the JSON as it was written.
  EXPECT_NE(json.out.find(R"("ended_at": "2300-01-01T00:00:05.5Z")"), std::string::npos)
      << json.out;
}

TEST(TreeCommand, HelpPagesOpenWithTheLongAboutAndEndWithTheExamples) {
  Data d;
  auto short_form = d.run({"tree", "-h"});
  auto long_form = d.run({"tree", "--help"});
  EXPECT_EQ(short_form.status, 0);
  // -h and --help print the same page.
  EXPECT_EQ(short_form.out, long_form.out);
  EXPECT_TRUE(short_form.out.starts_with("Print the graph once, as text, and exit.\n\nShows each"))
      << short_form.out;
  EXPECT_TRUE(short_form.out.ends_with(
      "  -h, --help\n          Explain this command in full, with examples\n\nExamples:\n"
      "  kestrune tree\n      Sessions from the last day.\n\n  kestrune tree --all\n"
      "      Every session ever recorded.\n\n  kestrune tree --stale-minutes 10\n"
      "      Flag quiet agents sooner.\n"))
      << short_form.out;

  auto snapshot = d.run({"snapshot", "--help"});
  EXPECT_EQ(snapshot.status, 0);
  EXPECT_TRUE(snapshot.out.starts_with("Save a picture of a session and print where it went.\n"));
  EXPECT_NE(snapshot.out.find("  --session current   The Claude Code, Codex or Cursor session"),
            std::string::npos);
  EXPECT_TRUE(snapshot.out.ends_with(
      "  open \"$(kestrune snapshot)\"\n      Make one and open it (macOS; use xdg-open on "
      "Linux).\n"));
  // help snapshot prints the same page as snapshot --help.
  EXPECT_EQ(d.run({"help", "snapshot"}).out, snapshot.out);
}

TEST(TreeCommand, SaysWhyNothingIsShown) {
  Data d;
  auto empty = d.run({"tree"});
  EXPECT_EQ(empty.status, 0);
  // An empty data folder gets the install hint.
  EXPECT_EQ(empty.out, fmt::format("No sessions in {}. {}\n", d.data.string(), hint));

  // With only a session 86 401 s old, the message points to --all instead of the hint.
  d.log("claude-code-old", {{ago(86'401), "session.started", "claude-code:old", "{}", std::nullopt}});
  auto old = d.run({"tree"});
  EXPECT_EQ(old.out, fmt::format("No sessions in {}. Nothing in the last 24 hours; use --all to "
                                 "see older sessions.\n",
                                 d.data.string()));
  // At exactly 86 400 s a session still counts as within the last 24 hours.
  d.log("claude-code-day", {{ago(86'400), "session.started", "claude-code:day", "{}", std::nullopt}});
  EXPECT_EQ(d.run({"tree"}).out, "claude-code:day  [idle]\n");
}

TEST(TreeCommand, AgentTextsCannotSteerTheTerminal) {
  // Escape sequences, bell, line breaks, tabs and a right-to-left override in
  // a title, a summary and an agent type.
  Data d;
  d.log("claude-code-h1",
        {{ago(10), "session.started", "claude-code:h1", R"({"title":"evil\u001b[2J\u202egnp.exe"})",
          std::nullopt},
         {ago(5), "status", "claude-code:h1",
          R"({"state":"working","summary":"line one\r\nline two\u0007"})", std::nullopt},
         {ago(4), "agent.spawned", "claude-code:h1/a1", R"({"agent_type":"Ex\u2066plore\tX"})",
          std::nullopt}});
  auto r = d.run({"tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Trace of the clean-up: ESC, CR, LF, bell and tab each become a space, and the right-to-left
  // override and U+2066 are dropped.
  EXPECT_EQ(r.out,
            "claude-code:h1  evil [2Jgnp.exe  [working]  line one  line two \n"
            "└─ Explore X a1  [working]\n");
  // The JSON keeps the texts whole, with control characters escaped.
  auto json = d.run({"snapshot", "--json"});
  // The JSON holds no raw ESC byte but keeps the override character as it was.
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  EXPECT_NE(json.out.find("\"title\": \"evil\\u001b[2J\u202Egnp.exe\""), std::string::npos)
      << json.out;
}

TEST(TreeCommand, UnreadableLinesAndFilesAreLeftOutWithAWarning) {
  Data d;
  sessions(d);
  // Of the three lines appended, not json and {} count as unreadable and the blank line does not,
  // giving 2. A folder named like a log is skipped with its own warning, and the rest still draws.
  std::ofstream(d.events / "claude-code-e0000002.jsonl", std::ios::app) << "not json\n\n{}\n";
  fs::create_directories(d.events / "broken.jsonl");
  auto r = d.run({"tree"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, fmt::format("kestrune: skipped 2 unreadable event line(s)\n"
                               "kestrune: couldn't read {}; left it out\n",
                               (d.events / "broken.jsonl").string()));
  EXPECT_NE(r.out.find("search-indexer"), std::string::npos);

  fs::remove_all(d.events);
  std::ofstream(d.events.string()) << "a file where the folder should be";
  auto bad = d.run({"tree"});
  // A file where the events folder should be is a failure with status 1, not a warning.
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with(fmt::format("kestrune: reading events in {}: ", d.events.string())))
      << bad.err;
}

TEST(SnapshotCommand, JsonDocumentOfTheWholeGraph) {
  Data d;
  auto empty = d.run({"snapshot", "--json"});
  EXPECT_EQ(empty.status, 0);
  // Two-space indentation and empty containers are fixed in the expected text.
  EXPECT_EQ(empty.out, "{\n  \"nodes\": {},\n  \"roots\": []\n}\n");

  sessions(d);
  auto r = d.run({"snapshot", "--json"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.out.ends_with("}\n"));
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // Keys come in a fixed order: nodes before roots, and id first in each node.
  EXPECT_EQ(keys, (std::vector<std::string>{"nodes", "roots"}));
  EXPECT_EQ((*doc)["roots"], json::Value::parse(R"(["claude-code:e0000002","claude-code:old00001"])"));
  std::vector<std::string> ids;
  for (const auto& [k, v] : (*doc)["nodes"].items()) ids.push_back(k);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code:e0000002", "claude-code:e0000002/a91d0160",
                                           "claude-code:old00001"}));
  const json::Value& agent = (*doc)["nodes"]["claude-code:e0000002/a91d0160"];
  EXPECT_EQ(agent.begin().key(), "id");
  // spawned_by carries the call_id c1 of the spawn.requested event, and the agent's 45-minute
  // silence makes stale true.
  EXPECT_EQ(agent["spawned_by"], "c1");
  EXPECT_EQ(agent["stale"], true);
  EXPECT_NE(r.out.find("\n    \"claude-code:e0000002\": {\n      \"id\": \"claude-code:e0000002\",\n"),
            std::string::npos);
}

TEST(SnapshotCommand, OutFilesAndChoices) {
  Data d;
  sessions(d);
  fs::path out = d.tmp.path() / "g.JSON";
  // The extension picks the format, whatever its case: g.JSON gets the same bytes that --json
  // prints.
  auto first = d.run({"snapshot", "--out", out.string()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, out.string() + "\n");
  std::string whole = read_file(out);
  EXPECT_EQ(whole, d.run({"snapshot", "--json"}).out);

  auto again = d.run({"snapshot", "--json", "-o", out.string()});
  // An existing file is kept unless --force is given, and the run ends with status 1.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, fmt::format("kestrune: {} already exists; add --force to replace it\n",
                                   out.string()));

  // One session, cut from the graph, replacing the file and keeping its mode.
  ::chmod(out.c_str(), 0640);
  // old matches only claude-code:old00001, so the file holds that root and its single node. The
  // 0640 mode set beforehand survives the replacement.
  auto one = d.run({"snapshot", "-o", out.string(), "--force", "--session", "old"});
  EXPECT_EQ(one.status, 0) << one.err;
  auto doc = json::parse(read_file(out));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["roots"], json::Value::parse(R"(["claude-code:old00001"])"));
  EXPECT_EQ((*doc)["nodes"].size(), 1u);
  struct stat st {};
  ::stat(out.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A path need not be UTF-8 text; it is shown with a replacement character.
  fs::path odd = d.tmp.path() / "odd\xff.json";
  auto written = d.run({"snapshot", "--out", odd.string()});
  EXPECT_EQ(written.status, 0) << written.err;
  // The file goes to the real path, but the printed path has U+FFFD in place of the byte that
  // isn't UTF-8.
  EXPECT_EQ(written.out, (d.tmp.path() / "odd\uFFFD.json").string() + "\n");
  EXPECT_EQ(read_file(odd), whole);
  // A session is text, and must be UTF-8.
  EXPECT_EQ(d.run({"snapshot", "--out", "x.json", "--session", "\xff"}).status, 2);

  // A folder in the way fails at the write, with or without --force.
  fs::path folder = d.tmp.path() / "folder.json";
  fs::create_directory(folder);
  for (bool force : {false, true}) {
    std::vector<std::string> args{"snapshot", "--out", folder.string()};
    if (force) args.push_back("--force");
    auto r = d.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("kestrune: writing {}: Is a directory\n", folder.string()));
  }

  // claude-code:e matches the session e0000002 and its agent, hence 2.
  auto ambiguous = d.run(
      {"snapshot", "-o", (d.tmp.path() / "x.json").string(), "--session", "claude-code:e"});
  EXPECT_EQ(ambiguous.err,
            "kestrune: claude-code:e matches 2 sessions or agents; use more of the id\n");

  // A picture goes to the images folder, and only its path is printed.
  auto picture = d.run({"snapshot", "--session", "claude-code:e0000002"});
  EXPECT_EQ(picture.status, 0) << picture.err;
  // Without --out the picture is a PNG under the data folder's images folder, with a name starting
  // kestrune-, and the output is that path and a newline.
  EXPECT_TRUE(picture.out.starts_with((d.data / "images" / "kestrune-").string())) << picture.out;
  EXPECT_TRUE(picture.out.ends_with(".png\n")) << picture.out;
  EXPECT_TRUE(read_file(picture.out.substr(0, picture.out.size() - 1)).starts_with("\x89PNG"));
  fs::path svg = d.tmp.path() / "x.SVG";
  auto drawn = d.run({"snapshot", "--out", svg.string(), "--theme", "dark"});
  EXPECT_EQ(drawn.out, svg.string() + "\n");
  EXPECT_TRUE(read_file(svg).starts_with("<svg xmlns=")) << drawn.err;
  // The dark theme shows in the SVG's fill colour.
  EXPECT_NE(read_file(svg).find("fill=\"#131315\""), std::string::npos);

  // A name that is only .png is refused, as are other extensions and no extension at all.
  for (std::string bad : {"g.txt", ".png", "noext"}) {
    auto r = d.run({"snapshot", "--out", bad});
    EXPECT_EQ(r.err, fmt::format("kestrune: {}: --out needs a .png, .svg or .json file\n", bad));
  }
  // Usage errors: --all with --json, --force without --out, and a theme name in the wrong case.
  EXPECT_EQ(d.run({"snapshot", "--json", "--all"}).status, 2);
  EXPECT_EQ(d.run({"snapshot", "--force"}).status, 2);
  EXPECT_EQ(d.run({"snapshot", "--json", "--theme", "Dark"}).status, 2);
  EXPECT_EQ(d.run({"snapshot", "--json", "--theme", "dark"}).status, 0);
}

TEST(SnapshotCommand, AResultThatCannotBeWrittenOutIsAFailure) {
  // Every write to /dev/full fails with no space left, so a command whose output can't be written
  // must exit 1 with the system's text; the shell does the redirection.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Data d;
  sessions(d);
  fs::path err = d.tmp.path() / "err";
  for (std::string command : {"tree", "snapshot --json"}) {
    int status = std::system(fmt::format("KESTRUNE_HOME='{}' KESTRUNE_NOW={} '{}' {} >/dev/full 2>'{}'",
                                         d.data.string(), now_text, testsupport::program(), command,
                                         err.string())
                                 .c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 1) << command;
    EXPECT_EQ(read_file(err), "kestrune: writing to standard output: No space left on device\n");
  }
}

TEST(SnapshotCommand, NoSessionsToChooseFrom) {
  Data d;
  auto r = d.run({"snapshot", "--all", "-o", (d.tmp.path() / "x.json").string()});
  // --all over a folder with no logs fails with status 1 and the hint.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("kestrune: no sessions recorded yet in {}. {}\n", d.data.string(),
                               hint));
}

}  // namespace
