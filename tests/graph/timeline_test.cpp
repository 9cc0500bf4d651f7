/*
 * Checks the timeline module, which folds an ordered list of timed events into a reducer graph and
 * writes the viewer's JSON document from it. Events builds that list with generated ids and times
 * counted from a fixed base. Its document and parsed helpers call graph_with with an optional stop
 * event, an optional root, a current time and overlays. The tests cover subtree walks, per-root
 * summaries, overlays read from stores, the document live and at an earlier event, lists that
 * start with a keyframe, and the recheck time left by a possible approval.
 */
#include "graph/timeline.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "graph/keyframe.hpp"
#include "support/events.hpp"

namespace {

using event::State;
using reducer::Graph;
using reducer::Node;
using reducer::NodeKind;
using std::chrono::minutes;

// ---- Folded lists of events -------------------------------------------------

using testsupport::at;
// at(n) lands n seconds after this base, as the ts fields in the expected documents show.
const clock::Time& base = testsupport::test_day;

/// A list of events in the order the viewer keeps them; ids E1, E2, ...
/// follow the order events are added unless a test gives its own.
struct Events {
  std::vector<timeline::Timed> list;

  // With no id given, the event is named E followed by the list's new size. A given id still uses
  // up a number, so the next default keeps counting from the list length. The list is returned for
  // chaining.
  Events& add(double seconds, const std::string& type, const std::string& node,
              const std::string& data = "{}", std::optional<std::string> parent = {},
              std::optional<std::string> id = {}) {
    list.push_back(timeline::Timed::make(testsupport::envelope(
        id.value_or(fmt::format("E{}", list.size() + 1)), at(seconds), type, node,
        testsupport::parsed(data), std::move(parent))));
    return *this;
  }

  // now counts whole seconds after base, since the cast drops any fraction, and the 30-minute
  // window is passed on to graph_with. A failed build is reported as a test failure and gives an
  // empty string.
  std::string document(std::optional<std::string> until = {}, std::optional<std::string> root = {},
                       double now = 5, const timeline::Overlays& overlays = {}) const {
    auto doc = timeline::graph_with(list, until, root,
                                    base + std::chrono::seconds(static_cast<long>(now)),
                                    minutes(30), overlays);
    if (!doc) {
      ADD_FAILURE() << doc.error().message;
      return {};
    }
    return *doc;
  }
  json::Value parsed(std::optional<std::string> until = {}, std::optional<std::string> root = {},
                     double now = 5, const timeline::Overlays& overlays = {}) const {
    return *json::parse(document(std::move(until), std::move(root), now, overlays));
  }
};

// Keys come out in the object's own order, which the tests use to check ordering.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

std::vector<std::string> ids(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* n : nodes) out.push_back(n->id);
  return out;
}

// Ids with a slash become agents. Every node gets the same last_event_at, which the summaries
// echo.
Node& add(Graph& g, const std::string& id, std::vector<std::string> children = {}) {
  Node& n = g.nodes[id];
  n.id = id;
  n.kind = id.find('/') == std::string::npos ? NodeKind::Session : NodeKind::Agent;
  n.provider = id.substr(0, id.find(':'));
  n.children = std::move(children);
  n.last_event_at = "2025-06-01T10:00:00.000Z";
  return n;
}

// The walk is breadth-first from the root: first r's children a and b, then a/x reached through a.
// The back edge to r, the second mention of b and the missing p:gone add nothing. From b the order
// is b, r, a/x, then a, which is reached only through r.
TEST(Subtree, BreadthFirstEachNodeOnce) {
  Graph g;
  add(g, "p:r", {"p:r/a", "p:r/b", "p:gone"});
  add(g, "p:r/a", {"p:r/a/x", "p:r/b"});
  add(g, "p:r/b", {"p:r", "p:r/a/x"});
  add(g, "p:r/a/x");
  EXPECT_EQ(ids(timeline::subtree(g.nodes, "p:r")),
            (std::vector<std::string>{"p:r", "p:r/a", "p:r/b", "p:r/a/x"}));
  EXPECT_EQ(ids(timeline::subtree(g.nodes, "p:r/b")),
            (std::vector<std::string>{"p:r/b", "p:r", "p:r/a/x", "p:r/a"}));
  // A root that is not in the map yields an empty list.
  EXPECT_TRUE(timeline::subtree(g.nodes, "p:gone").empty());
}

// ---- Summaries ---------------------------------------------------------------

TEST(Summaries, TreeInBrief) {
  // The root has one agent with a child of its own and one agent beside it, so the test can check
  // what the summary rolls up from the whole tree.
  Graph g;
  Node& root = add(g, "claude-code:r", {"claude-code:r/a", "claude-code:r/c"});
  root.state = State::Working;
  root.title = "Fix \"login\"";
  root.cwd = "/w/app";
  root.started_at = "2025-06-01T09:00:00.000Z";
  root.headline = "Writing tests";
  root.tasks = {{"1", "a", {}, event::TaskStatus::Completed},
                {"2", "b", {}, event::TaskStatus::Pending}};
  root.open_tasks = 1;
  Node& a = add(g, "claude-code:r/a", {"claude-code:r/a/b"});
  a.parent = "claude-code:r";
  a.state = State::Idle;
  // This agent's own tasks don't reach the summary, whose tasks and open_tasks are the root's
  // alone, but its background_agents count does appear.
  a.tasks.resize(3);
  a.open_tasks = 3;
  a.background_agents = 2;
  Node& c = add(g, "claude-code:r/c");
  c.parent = "claude-code:r";
  c.state = State::InputRequired;
  c.agent_type = "Explore";
  c.attention = "Approve?";
  // A stale, input-required agent in a cycle makes the tree deadlocked and is the node reported as
  // stuck. The non-stale c is the one reported as needing you.
  Node& b = add(g, "claude-code:r/a/b");
  b.parent = "claude-code:r/a";
  b.state = State::InputRequired;
  b.stale = true;
  b.blocked = reducer::Blocked{.cycle = true};

  std::string out;
  timeline::session_summary(g.nodes, root).to_json(out);
  // agents counts the three descendants but not the root, and the title's quotes are escaped.
  // Nested summaries carry parent and agent_type only when they are set.
  EXPECT_EQ(out,
            R"({"id":"claude-code:r","kind":"session","provider":"claude-code","title":"Fix \"login\"",)"
            R"("cwd":"/w/app","state":"working","stale":false,"last_event_at":"2025-06-01T10:00:00.000Z",)"
            R"("started_at":"2025-06-01T09:00:00.000Z","headline":"Writing tests","tasks":2,"open_tasks":1,)"
            R"("agents":3,"background_agents":2,)"
            R"("needs_you":{"id":"claude-code:r/c","kind":"agent","provider":"claude-code",)"
            R"("parent":"claude-code:r","agent_type":"Explore","attention":"Approve?","state":"input_required","stale":false},)"
            R"("deadlocked":true,)"
            R"("stuck":{"id":"claude-code:r/a/b","kind":"agent","provider":"claude-code",)"
            R"("parent":"claude-code:r/a","state":"input_required","stale":true},"busy":true})");

  // A root alone, idle: the optional keys go, the two node summaries are null.
  Graph lone;
  out.clear();
  timeline::session_summary(lone.nodes, add(lone, "codex:t")).to_json(out);
  EXPECT_EQ(out,
            R"({"id":"codex:t","kind":"session","provider":"codex","state":"idle","stale":false,)"
            R"("last_event_at":"2025-06-01T10:00:00.000Z","tasks":0,"open_tasks":0,"agents":0,)"
            R"("needs_you":null,"deadlocked":false,"stuck":null,"busy":false})");
}

TEST(Summaries, ALoneRootCountsInItsOwnTree) {
  struct Case {
    State state;
    bool stale;
    bool needs_you, stuck, busy;
  };
  // An input-required root needs you itself. A working, stale root is its own stuck node and is
  // busy, while a completed root is neither, and agents stays 0 in every case.
  for (const Case& c : {Case{State::InputRequired, false, true, false, false},
                        Case{State::Working, true, false, true, true},
                        Case{State::Completed, false, false, false, false}}) {
    Graph g;
    Node& r = add(g, "codex:r");
    r.state = c.state;
    r.stale = c.stale;
    std::string out;
    timeline::session_summary(g.nodes, r).to_json(out);
    json::Value s = *json::parse(out);
    const std::string what = std::string(event::name(c.state));
    EXPECT_EQ(s["agents"], 0) << what;
    EXPECT_EQ(s["needs_you"].is_null(), !c.needs_you) << what;
    if (c.needs_you) {
      EXPECT_EQ(s["needs_you"]["id"], "codex:r") << what;
    }
    EXPECT_EQ(s["stuck"].is_null(), !c.stuck) << what;
    if (c.stuck) {
      EXPECT_EQ(s["stuck"]["id"], "codex:r") << what;
    }
    EXPECT_EQ(s["busy"], c.busy) << what;
  }
}

TEST(Summaries, MostRecentRootsUpToTheLimitInIdOrder) {
  Events e;
  // Roots r0..r4 last active in the order r3, r0, r4, r1, r2 (oldest first).
  const char* order[] = {"r3", "r0", "r4", "r1", "r2"};
  // Roots become active at seconds 0 to 4 in the listed order, and the subagent event at second 5
  // belongs to r4's tree.
  for (int i = 0; i < 5; ++i) e.add(i, "status", fmt::format("codex:{}", order[i]), R"({"state":"idle"})");
  e.add(5, "status", "codex:r4/sub", R"({"state":"working"})");  // a subagent is no root
  auto now = base + minutes(1);
  // With a limit of three, the most recent roots are kept and then written in id order. r4 reports
  // its subagent, whose working state makes it busy.
  json::Value top = *json::parse(timeline::summaries(e.list, now, minutes(30), 3));
  EXPECT_EQ(keys(top), (std::vector<std::string>{"codex:r1", "codex:r2", "codex:r4"}));
  EXPECT_EQ(top["codex:r4"]["agents"], 1);
  EXPECT_EQ(top["codex:r4"]["busy"], true);
  // A limit of zero and an empty list both give an empty object.
  EXPECT_EQ(timeline::summaries(e.list, now, minutes(30), 0), "{}");
  EXPECT_EQ(timeline::summaries({}, now, minutes(30), 100), "{}");
}

// ---- Overlays ------------------------------------------------------------------

TEST(Overlays, TitlesReplaceTheEventsTitles) {
  Graph g;
  add(g, "codex:a").title = "from events";
  add(g, "codex:b");
  // Titles replace those of existing nodes, and an id the graph lacks is ignored rather than
  // added.
  timeline::retitle(g, {{"codex:a", "from store"}, {"codex:b", "new"}, {"codex:none", "x"}});
  EXPECT_EQ(g.nodes["codex:a"].title, "from store");
  EXPECT_EQ(g.nodes["codex:b"].title, "new");
  EXPECT_FALSE(g.nodes.contains("codex:none"));
}

TEST(Overlays, CursorChats) {
  using timeline::Ask;
  using timeline::CursorChat;
  // This guessed attention is cleared by a chat from the app but left in place by a chat from the
  // CLI store.
  const std::string guess = "May be waiting for your approval to run a command";
  struct Case {
    const char* name;
    State state;
    std::optional<std::string> attention;
    CursorChat chat;
    State want_state;
    std::optional<std::string> want_attention;
  };
  // A chat's asks raise input required on a live node and override the guess, but leave a
  // completed node alone. A plan review applies only to an idle node.
  const Case cases[] = {
      {"question while working", State::Working, {}, {.from_app = true, .asks = Ask::Question},
       State::InputRequired, "Asks you a question"},
      {"approval over the guess", State::InputRequired, guess, {.asks = Ask::Approval},
       State::InputRequired, "Waiting for your approval"},
      {"finished node ignores asks", State::Completed, {}, {.asks = Ask::Question},
       State::Completed, {}},
      {"the app clears the guess", State::InputRequired, guess, {.from_app = true},
       State::Working, {}},
      {"the CLI store doesn't", State::InputRequired, guess, {}, State::InputRequired, guess},
      {"the app keeps another attention", State::InputRequired, "Approve?", {.from_app = true},
       State::InputRequired, "Approve?"},
      {"plan on an idle node", State::Idle, {}, {.plan = true}, State::InputRequired,
       "Plan ready for your review"},
      {"plan on a working node", State::Working, {}, {.plan = true}, State::Working, {}},
  };
  for (const Case& c : cases) {
    Graph g;
    Node& n = add(g, "cursor:c");
    n.state = c.state;
    n.attention = c.attention;
    // The second entry's id has no node, and the size check shows the overlay creates none.
    timeline::with_cursor(g, {{"cursor:c", c.chat}, {"cursor:other", c.chat}});
    EXPECT_EQ(n.state, c.want_state) << c.name;
    EXPECT_EQ(n.attention, c.want_attention) << c.name;
    EXPECT_EQ(g.nodes.size(), 1u) << c.name;
  }
}

TEST(Overlays, CursorTasksRecountAndHeadline) {
  using event::TaskStatus;
  Graph g;
  Node& n = add(g, "cursor:c");
  n.tasks = {{"old", "old task", {}, TaskStatus::Pending}};
  n.open_tasks = 7;  // stale counts are recomputed even without new tasks
  // An overlay with no tasks keeps the node's list. open_tasks is recounted from that list, 7
  // becoming 1, and the headline follows the count.
  timeline::with_cursor(g, {{"cursor:c", {}}});
  EXPECT_EQ(n.tasks.size(), 1u);
  EXPECT_EQ(n.open_tasks, 1u);
  EXPECT_EQ(n.headline, "1 task pending");

  timeline::CursorChat chat;
  chat.tasks = {{"1", "Read", {}, TaskStatus::Completed},
                {"2", "Edit", "Editing", TaskStatus::InProgress},
                {"3", "Test", {}, TaskStatus::Pending}};
  chat.from_app = true;
  chat.asks = timeline::Ask::Approval;
  // Chat tasks replace the list: one in progress and one pending give two open. The headline uses
  // the in-progress task's active text plus the pending count.
  timeline::with_cursor(g, {{"cursor:c", chat}});
  ASSERT_EQ(n.tasks.size(), 3u);
  EXPECT_EQ(n.tasks[1], (reducer::Task{"2", "Edit", "Editing", TaskStatus::InProgress}));
  EXPECT_EQ(n.open_tasks, 2u);
  EXPECT_EQ(n.headline, "Editing (+1 pending)");
  EXPECT_EQ(n.state, State::Idle);  // idle: an approval can't be pending
}

// ---- The viewer's document -------------------------------------------------------

TEST(Document, Empty) {
  // With no events, the document holds nulls and empty collections, and it has no open or
  // recheck_ms keys.
  EXPECT_EQ(Events{}.document(),
            R"({"at":null,"events":0,"roots":[],"sessions":{},"root":null,"nodes":{},"others":{},"stops":[]})");
}

/// A Claude Code session that names itself and runs a command that may need
/// an approval.
Events one_session() {
  // The activity flagged may_ask records its label in the node's asking map and makes the document
  // carry recheck_ms.
  Events e;
  e.add(0, "session.started", "claude-code:s1", R"({"cwd":"/w/app","source":"startup"})")
      .add(1, "status", "claude-code:s1", R"({"state":"working","title":"Fix login"})")
      .add(2, "activity", "claude-code:s1", R"({"tool":"Bash","label":"rm -rf build","may_ask":true})");
  return e;
}

TEST(Document, OneSessionLive) {
  timeline::Overlays overlays;
  // The overlay title appears in both the node and the summary, but the second stop keeps the
  // title the event gave.
  overlays.titles["claude-code:s1"] = "Login fix";
  const std::string node =
      R"({"id":"claude-code:s1","kind":"session","provider":"claude-code","children":[],)"
      R"("state":"working","title":"Login fix","cwd":"/w/app","tasks":[],"spawns":[],"waits":[],)"
      R"("messages":[],"started_at":"2025-06-01T10:00:00.000Z","last_event_at":"2025-06-01T10:00:02.000Z",)"
      R"("asking":{"rm -rf build":"2025-06-01T10:00:02.000Z"},"open_tasks":0,"stale":false})";
  const std::string summary =
      R"({"id":"claude-code:s1","kind":"session","provider":"claude-code","title":"Login fix",)"
      R"("cwd":"/w/app","state":"working","stale":false,"last_event_at":"2025-06-01T10:00:02.000Z",)"
      R"("started_at":"2025-06-01T10:00:00.000Z","tasks":0,"open_tasks":0,"agents":0,)"
      R"("needs_you":null,"deadlocked":false,"stuck":null,"busy":true})";
  // The approval guess is 10 s after the activity: 10:00:12.
  const long recheck = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (base + std::chrono::seconds(12)).time_since_epoch())
                           .count();
  // Top-level keys come in a fixed order, ending with stops and recheck_ms. The activity is at
  // second 2, so recheck_ms is base plus 12 s in milliseconds since the epoch.
  EXPECT_EQ(one_session().document({}, {}, 5, overlays),
            R"({"at":null,"events":3,"roots":["claude-code:s1"],"sessions":{"claude-code:s1":)" +
                summary + R"(},"root":"claude-code:s1","nodes":{"claude-code:s1":)" + node +
                R"(},"others":{},"open":{"claude-code:s1":{"app":"Claude Code","copy":true}},"stops":[)"
                R"({"id":"E1","ts":"2025-06-01T10:00:00.000Z","node":"claude-code:s1","type":"session.started","category":"lifecycle","label":"Session started"},)"
                R"({"id":"E2","ts":"2025-06-01T10:00:01.000Z","node":"claude-code:s1","type":"status","category":"lifecycle","label":"Session is working; named “Fix login”"},)"
                R"({"id":"E3","ts":"2025-06-01T10:00:02.000Z","node":"claude-code:s1","type":"activity","category":"other","label":"Used Bash"}],)"
                R"("recheck_ms":)" + std::to_string(recheck) + "}");
}

TEST(Document, BadBytesFromTheAgentsStoresStillMakeJson) {
  // Titles and to-do lists come from the agents' files and databases, which
  // may hold anything; the document must still parse.
  Events e;
  e.add(0, "session.started", "cursor:c", R"({"cwd":"/w"})")
      .add(1, "status", "cursor:c", R"({"state":"working"})");
  timeline::Overlays o;
  // The invalid byte becomes U+FFFD, while the control character is kept.
  o.titles["cursor:c"] = "bad \xff title\x01";
  o.cursor_chats["cursor:c"].tasks = {{"1\xc3", "half \xe2\x80", {}, event::TaskStatus::Pending}};
  auto doc = json::parse(e.document({}, {}, 5, o));
  ASSERT_TRUE(doc);
  const json::Value& node = (*doc)["nodes"]["cursor:c"];
  EXPECT_EQ(node["title"], "bad \uFFFD title\x01");
  // The summary's title matches the node's, cleaned the same way, and the task with broken bytes
  // is kept.
  EXPECT_EQ((*doc)["sessions"]["cursor:c"]["title"], node["title"]);
  EXPECT_EQ(node["tasks"].size(), 1u);
}

TEST(Document, AtAnEarlierEvent) {
  Events e = one_session();
  // This event reuses the id E2. Stopping at E2 takes the first event with that id, which is why
  // events is 2.
  e.add(3, "status", "claude-code:s1", R"({"state":"idle"})", {}, "E2");  // a repeated id
  timeline::Overlays overlays;
  overlays.titles["claude-code:s1"] = "Login fix";
  // As of E2 (10:00:01): the title the events gave, no asking yet, no stops
  // and no recheck even though "now" is long after.
  EXPECT_EQ(e.document("E2", {}, 3600, overlays),
            R"({"at":"E2","events":2,"roots":["claude-code:s1"],"sessions":{"claude-code:s1":)"
            R"({"id":"claude-code:s1","kind":"session","provider":"claude-code","title":"Fix login",)"
            R"("cwd":"/w/app","state":"working","stale":false,"last_event_at":"2025-06-01T10:00:01.000Z",)"
            R"("started_at":"2025-06-01T10:00:00.000Z","tasks":0,"open_tasks":0,"agents":0,)"
            R"("needs_you":null,"deadlocked":false,"stuck":null,"busy":true}},)"
            R"("root":"claude-code:s1","nodes":{"claude-code:s1":)"
            R"({"id":"claude-code:s1","kind":"session","provider":"claude-code","children":[],)"
            R"("state":"working","title":"Fix login","cwd":"/w/app","tasks":[],"spawns":[],"waits":[],)"
            R"("messages":[],"started_at":"2025-06-01T10:00:00.000Z","last_event_at":"2025-06-01T10:00:01.000Z",)"
            R"("open_tasks":0,"stale":false}},"others":{},)"
            R"("open":{"claude-code:s1":{"app":"Claude Code","copy":true}}})");

  // An until id that no event carries makes graph_with fail with this message.
  auto missing = timeline::graph_with(e.list, "E9", {}, base, minutes(30), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no event E9");
}

TEST(Document, SelectionAndOthers) {
  Events e;
  // The old session is only waited on, and codex:nowhere never exists. The third session is
  // messaged by the lead and then ended.
  e.add(0, "session.started", "codex:old", R"({"cwd":"/w/a"})")
      .add(1, "session.started", "claude-code:lead", R"({"cwd":"/w/b"})")
      .add(2, "agent.spawned", "claude-code:lead/x", R"({"agent_type":"Explore"})")
      .add(3, "wait.started", "claude-code:lead/x", R"({"wait_id":"w1","on":"codex:old"})")
      .add(4, "wait.started", "claude-code:lead/x", R"({"wait_id":"w2","on":"codex:nowhere"})")
      .add(5, "session.started", "codex:third", "{}")
      .add(6, "message.sent", "claude-code:lead", R"({"message_id":"m","to":"codex:third"})")
      .add(7, "session.ended", "codex:third", "{}");

  json::Value live = e.parsed();
  // roots run from most to least recently active, while sessions are keyed in id order.
  EXPECT_EQ(live["roots"], *json::parse(R"(["codex:third","claude-code:lead","codex:old"])"));
  EXPECT_EQ(keys(live["sessions"]),
            (std::vector<std::string>{"claude-code:lead", "codex:old", "codex:third"}));
  EXPECT_EQ(live["root"], "codex:third");  // the most recently active
  EXPECT_EQ(keys(live["others"]), (std::vector<std::string>{"claude-code:lead"}));  // message peer

  // A requested root that is not in the graph falls back to the most recently active one.
  EXPECT_EQ(e.parsed({}, std::string("claude-code:nothing"))["root"], "codex:third");

  {
    json::Value d = e.parsed({}, std::string("claude-code:lead"));
    EXPECT_EQ(d["root"], "claude-code:lead");
    EXPECT_EQ(keys(d["nodes"]),
              (std::vector<std::string>{"claude-code:lead", "claude-code:lead/x"}));
    // The blocked agent's target in another tree and the message's peer;
    // the wait on a node that doesn't exist names nothing.
    EXPECT_EQ(keys(d["others"]), (std::vector<std::string>{"codex:old", "codex:third"}));
    // A node in others still reports its own state, and the third session ended, hence completed.
    EXPECT_EQ(d["others"]["codex:third"]["state"], "completed");
    EXPECT_EQ(d["open"], *json::parse(R"({"claude-code:lead":{"app":"Claude Code","copy":true}})"));
    std::vector<std::string> labels;
    for (const auto& s : d["stops"]) labels.push_back(s["label"]);
    // Wait and message labels name their targets: the old session by its folder and a missing node
    // by its short id. The third session, untitled and without a folder, reads as Session.
    EXPECT_EQ(labels, (std::vector<std::string>{"Session started", "Explore x started",
                                                "Waiting on session a", "Waiting on nowhere",
                                                "Message to Session"}));
  }

  // An agent can be the root. nodes then holds it alone, and others adds its parent and its wait
  // target. There is no open entry, and only its three events become stops.
  json::Value sub = e.parsed({}, std::string("claude-code:lead/x"));
  EXPECT_EQ(sub["root"], "claude-code:lead/x");
  EXPECT_EQ(keys(sub["nodes"]), (std::vector<std::string>{"claude-code:lead/x"}));
  EXPECT_EQ(keys(sub["others"]), (std::vector<std::string>{"claude-code:lead", "codex:old"}));
  EXPECT_FALSE(sub.contains("open"));
  EXPECT_EQ(sub["stops"].size(), 3u);
}

TEST(Document, OpenEntries) {
  Events e;
  // The events at second 8 restart each session with the top session as parent, putting all six
  // under that root; the first session then ends a second time.
  e.add(0, "session.started", "claude-code:done", R"({"cwd":"/w"})")
      .add(1, "session.ended", "claude-code:done", "{}")
      .add(2, "session.started", "codex:t1", R"({"cwd":"/w"})")
      .add(3, "session.started", "cursor:c1", R"({"cwd":"/w"})")
      .add(4, "session.started", "cursor:c2", R"({"cwd":"/w"})")
      .add(5, "session.started", "claude-code:app", R"({"cwd":"/w"})")
      .add(6, "session.started", "claude-code:bad-link", R"({"cwd":"/w"})")
      .add(7, "session.started", "claude-code:top", R"({"cwd":"/w"})")
      .add(8, "session.started", "claude-code:done", "{}", "claude-code:top")
      .add(8, "session.started", "codex:t1", "{}", "claude-code:top")
      .add(8, "session.started", "cursor:c1", "{}", "claude-code:top")
      .add(8, "session.started", "cursor:c2", "{}", "claude-code:top")
      .add(8, "session.started", "claude-code:app", "{}", "claude-code:top")
      .add(8, "session.started", "claude-code:bad-link", "{}", "claude-code:top")
      .add(9, "session.ended", "claude-code:done", "{}");
  timeline::Overlays o;
  o.app_links["claude-code:app"] = "claude://code/continue?session=local_abc-1";
  o.app_links["claude-code:bad-link"] = "https://example.com";
  o.cursor_cli_chats = {"cursor:c1"};
  // A valid app link gives desktop true and copy false, while the other link is ignored and the
  // default entry stays. An ended session can't be copied. A chat listed as CLI gets its own app
  // label without copy, and the unlisted chat gets no entry at all.
  json::Value d = e.parsed({}, std::string("claude-code:top"), 20, o);
  EXPECT_EQ(d["open"], *json::parse(R"({
    "claude-code:app":{"app":"the Claude app","copy":false,"desktop":true},
    "claude-code:bad-link":{"app":"Claude Code","copy":true},
    "claude-code:done":{"app":"Claude Code","copy":false},
    "claude-code:top":{"app":"Claude Code","copy":true},
    "codex:t1":{"app":"Codex","copy":true},
    "cursor:c1":{"app":"Cursor CLI","copy":false}})"));
}

TEST(Document, ListStartingAtAKeyframe) {
  // The history before the keyframe: a titled Codex session and another one.
  Events before;
  // The first title is set at session start, so a later status carrying the same title must not
  // read as a rename.
  before.add(0, "session.started", "codex:t", R"({"cwd":"/w","title":"First"})")
      .add(1, "status", "codex:t", R"({"state":"working"})")
      .add(2, "session.started", "codex:u", "{}");
  keyframe::Replay replay;
  for (const auto& t : before.list) replay.apply(*t.event);
  // The earlier events are replayed and a keyframe is cut at the last one, and part_size is large
  // enough here for a single part.
  std::vector<event::Envelope> parts =
      replay.keyframe(*before.list.back().event, keyframe::part_size);
  ASSERT_EQ(parts.size(), 1u);

  Events e;
  e.list.push_back(timeline::Timed::make(parts[0]));
  e.add(3, "status", "codex:t", R"({"state":"working","title":"First"})", {}, "E4")
      .add(4, "status", "codex:t", R"({"state":"idle","title":"Second"})", {}, "E5");
  // events counts the keyframe as one. Its stop takes the last folded event's id with a ~000000
  // suffix, along with that event's time. The keyframe carries started_at and the title First, so
  // E4 repeats the title without a rename. E5's new title makes its label say renamed and its
  // category lifecycle. The second session survives as a root from the keyframe alone.
  EXPECT_EQ(e.document({}, std::string("codex:t")),
            R"({"at":null,"events":3,"roots":["codex:t","codex:u"],"sessions":{)"
            R"("codex:t":{"id":"codex:t","kind":"session","provider":"codex","title":"Second",)"
            R"("cwd":"/w","state":"idle","stale":false,"last_event_at":"2025-06-01T10:00:04.000Z",)"
            R"("started_at":"2025-06-01T10:00:00.000Z","tasks":0,"open_tasks":0,"agents":0,)"
            R"("needs_you":null,"deadlocked":false,"stuck":null,"busy":false},)"
            R"("codex:u":{"id":"codex:u","kind":"session","provider":"codex","state":"idle",)"
            R"("stale":false,"last_event_at":"2025-06-01T10:00:02.000Z",)"
            R"("started_at":"2025-06-01T10:00:02.000Z","tasks":0,"open_tasks":0,"agents":0,)"
            R"("needs_you":null,"deadlocked":false,"stuck":null,"busy":false}},)"
            R"("root":"codex:t","nodes":{"codex:t":{"id":"codex:t","kind":"session",)"
            R"("provider":"codex","children":[],"state":"idle","title":"Second","cwd":"/w",)"
            R"("tasks":[],"spawns":[],"waits":[],"messages":[],"started_at":"2025-06-01T10:00:00.000Z",)"
            R"("last_event_at":"2025-06-01T10:00:04.000Z","open_tasks":0,"stale":false}},)"
            R"("others":{},"open":{"codex:t":{"app":"Codex","copy":true}},"stops":[)"
            R"({"id":"E3~000000","ts":"2025-06-01T10:00:02.000Z","node":"kestrune:keyframe",)"
            R"("type":"keyframe","category":"lifecycle","label":"Earlier history isn't included"},)"
            R"({"id":"E4","ts":"2025-06-01T10:00:03.000Z","node":"codex:t","type":"status",)"
            R"("category":"status","label":"Session is working"},)"
            R"({"id":"E5","ts":"2025-06-01T10:00:04.000Z","node":"codex:t","type":"status",)"
            R"("category":"lifecycle","label":"Session finished its turn; renamed )"
            "\u201cSecond\u201d\"}]}");
}

TEST(Document, TitlesAfterALeadingKeyframe) {
  // A keyframe whose text doesn't decode: the fold starts empty, and the
  // keyframe still stands first in the timeline.
  Events e;
  e.add(0, "keyframe", "", R"({"part":0,"parts":1,"text":"not a state"})", {}, "K")
      .add(1, "session.started", "codex:t", R"({"title":"First"})")
      .add(2, "status", "codex:t", R"({"state":"working","title":"First"})")
      .add(3, "status", "codex:t", R"({"state":"working","title":"Second"})")
      .add(4, "status", "codex:u", R"({"state":"input_required","title":"Other"})");
  json::Value d = e.parsed({}, std::string("codex:t"));
  EXPECT_EQ(d["events"], 5);
  std::vector<std::pair<std::string, std::string>> stops;
  for (const auto& s : d["stops"]) stops.emplace_back(s["category"], s["label"]);
  // The first status repeats the title from session.started and reads as a plain status, while the
  // second changes it and becomes lifecycle with renamed.
  EXPECT_EQ(stops, (std::vector<std::pair<std::string, std::string>>{
                       {"lifecycle", "Earlier history isn't included"},
                       {"lifecycle", "Session started"},
                       {"status", "Session is working"},
                       {"lifecycle", "Session is working; renamed \u201cSecond\u201d"}}));
  json::Value u = e.parsed({}, std::string("codex:u"));
  // On a node with no title yet, the first title reads named instead of renamed.
  EXPECT_EQ(u["stops"][1]["label"], "Session needs you; named \u201cOther\u201d");
  EXPECT_EQ(u["stops"][1]["category"], "lifecycle");
  // At the keyframe itself: one event folded.
  EXPECT_EQ(e.parsed("K")["events"], 1);
}

TEST(Document, StopsDescribeEachEventWithTheLiveGraph) {
  // The timeline looks tasks and spawns up through its own per-node index:
  // every step must read as describe() reads the same event, duplicate task
  // ids and a spawn that returns twice included.
  Events e;
  e.add(0, "session.started", "claude-code:s", R"({"cwd":"/w/app"})")
      .add(1, "tasks.updated", "claude-code:s",
           R"({"items":[{"id":"t1","text":"First","status":"pending"},)"
           R"({"id":"t1","text":"Shadow","status":"pending"},)"
           R"({"id":"t2","text":"Second","status":"completed"}]})")
      .add(2, "task.upserted", "claude-code:s", R"({"id":"t1","status":"in_progress"})")
      .add(3, "spawn.requested", "claude-code:s",
           R"({"call_id":"c1","agent_type":"Explore","purpose":"look"})")
      .add(4, "agent.spawned", "claude-code:s/a", R"({"agent_type":"Explore","call_id":"c1"})")
      .add(5, "agent.finished", "claude-code:s/a", "{}")
      .add(6, "spawn.returned", "claude-code:s", R"({"call_id":"c1"})")
      .add(7, "spawn.requested", "claude-code:s", R"({"call_id":"c2","kind":"session"})")
      .add(8, "session.started", "codex:child", R"({"cwd":"/w/api"})", "claude-code:s")
      .add(9, "spawn.returned", "claude-code:s", R"({"call_id":"c2","child":"codex:child"})")
      .add(10, "spawn.returned", "claude-code:s", R"({"call_id":"c2"})")
      .add(11, "task.deleted", "claude-code:s", R"({"id":"t2"})");
  // describe gets the final graph at 20 s, the same moment the document uses.
  const Graph g = timeline::graph_of(e.list, base + std::chrono::seconds(20), minutes(30));
  json::Value d = e.parsed({}, std::string("claude-code:s"), 20);
  // Every event belongs to this root's tree, so stops and the list line up by index.
  ASSERT_EQ(d["stops"].size(), e.list.size());
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < e.list.size(); ++i) {
    const json::Value& stop = d["stops"][i];
    timeline::Description want = timeline::describe(*e.list[i].event, g);
    EXPECT_EQ(stop["id"], e.list[i].event->id);
    EXPECT_EQ(stop["category"], std::string(want.category)) << i;
    EXPECT_EQ(stop["label"], want.label) << i;
    labels.push_back(stop["label"]);
  }
  // The shadowing t1 entry doesn't change the name, because the first text wins.
  EXPECT_EQ(labels[2], "Started: First");
  EXPECT_EQ(labels[6], "Explore a returned its result");
  // The child id given in the data is named by its folder.
  EXPECT_EQ(labels[9], "session api finished, and the command returned");
  // t2 is gone from the final graph, so it is named by its id.
  EXPECT_EQ(labels[11], "Task removed: task t2");
}

TEST(Document, RecheckInWholeMillisecondsRoundedDown) {
  Events e;
  // The two timestamps, one with nanoseconds and one with a single fractional digit, are built by
  // hand rather than through Events.add.
  e.list.push_back([] {
    event::Envelope a;
    a.id = "A";
    a.ts = "1970-01-01T00:00:00.123456789Z";
    a.type = "activity";
    a.node = "codex:t";
    a.data = *json::parse(R"({"tool":"Bash","may_ask":true})");
    return timeline::Timed::make(std::move(a));
  }());
  e.list.push_back([] {
    event::Envelope a;
    a.id = "B";
    a.ts = "1970-01-01T00:00:00.2Z";
    a.type = "status";
    a.node = "codex:t";
    a.data = *json::parse(R"({"state":"working"})");
    return timeline::Timed::make(std::move(a));
  }());
  auto doc = timeline::graph_with(e.list, {}, {}, clock::Time{} + std::chrono::seconds(1),
                                  minutes(30), {});
  ASSERT_TRUE(doc);
  // 10 s after 0.123456789 s is 10.123456789 s, written as 10123 ms because the fraction of a
  // millisecond is dropped.
  EXPECT_EQ(json::parse(*doc)->at("recheck_ms"), 10123);
}

}  // namespace
