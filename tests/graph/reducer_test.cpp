/*
 * Tests for the event fold that builds the agent graph. Events are built with the Log helper,
 * sorted and folded by reduce_from at a chosen current time and stale threshold, and checked
 * through the resulting Graph's nodes and roots. The groups cover a node's JSON and pretty forms;
 * the node tree (ensure_node, set_parent, is_ancestor, find) under copies and moves; how each
 * event type changes a node; the fold's time-then-id order and the line fold matching the envelope
 * fold; how requests, spawns, waits and sessions are paired; and how blocked_nodes counts what
 * stands before a node.
 */
#include "graph/reducer.hpp"

#include <chrono>
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "graph/reducer_internal.hpp"
#include "support/events.hpp"
#include "support/sanitizers.hpp"

namespace {

using event::State;
using reducer::Graph;
using reducer::Node;

using testsupport::at;
// This is a fixed instant, used as the current time where a test calls finish itself instead of
// Log::fold.
const clock::Time& base = testsupport::test_day;

/// A log under construction: each event gets the next id, so ids follow the
/// order events are added unless a test gives its own.
struct Log {
  // Events are kept in the order they are added. The fold sorts them by time, then id, before
  // applying them.
  std::vector<event::Envelope> events;

  // The default id is "01JX" plus the event's 1-based position padded to 22 digits; the third
  // event, for example, gets 21 zeros then 3. Because the width is fixed, comparing ids as text
  // matches the order the events were added. It returns *this so that calls can be chained.
  Log& add(const std::string& ts, const std::string& type, const std::string& node,
           const std::string& data = "{}", std::optional<std::string> parent = std::nullopt,
           std::optional<std::string> id = std::nullopt) {
    events.push_back(testsupport::envelope(id.value_or(fmt::format("01JX{:022d}", events.size() + 1)),
                                           ts, type, node, testsupport::parsed(data),
                                           std::move(parent)));
    return *this;
  }

  // By default the fold runs at 60 s past the test day with a 30-minute stale threshold, and
  // passes nullptr as reduce_from's first argument.
  Graph fold(const std::string& now = at(60), std::chrono::nanoseconds stale =
                                                  std::chrono::minutes(30)) const {
    return reducer::reduce_from(nullptr, events, *clock::parse(now), stale);
  }
};

// A missing node is reported as a non-fatal test failure and answered with a static default Node,
// so the caller's checks keep running instead of crashing.
const Node& node(const Graph& g, const std::string& id) {
  auto it = g.nodes.find(id);
  if (it == g.nodes.end()) {
    ADD_FAILURE() << "no node " << id;
    static const Node none;
    return none;
  }
  return it->second;
}

// ---- JSON form -------------------------------------------------------------

TEST(NodeJson, BareNodeHasExactlyTheTwelveRequiredKeys) {
  // Only id, provider and last_event_at are set. Every optional field must then be absent, while
  // kind, state, the four lists, open_tasks and stale are always written with their defaults.
  Node n;
  n.id = "claude-code:s1";
  n.provider = "claude-code";
  n.last_event_at = "2025-06-01T10:00:00.000Z";
  std::string out;
  n.to_json(out);
  EXPECT_EQ(out,
            R"({"id":"claude-code:s1","kind":"session","provider":"claude-code","children":[],)"
            R"("state":"idle","tasks":[],"spawns":[],"waits":[],"messages":[],)"
            R"("last_event_at":"2025-06-01T10:00:00.000Z","open_tasks":0,"stale":false})");
}

// Every field is set, so the expected text fixes the full key order. background=false and the
// spawn's false flags must still appear, because a false there differs from an absent value.
TEST(NodeJson, EveryFieldInKeyOrderWithFalseFlagsThatCount) {
  Node n;
  n.id = "codex:t/a";
  n.kind = reducer::NodeKind::Agent;
  n.provider = "codex";
  n.parent = "codex:t";
  n.children = {"codex:t/a/b"};
  n.state = State::InputRequired;
  n.summary = "say \"hi\"\n\x01";
  n.attention = "approve";
  n.title = "T";
  n.cwd = "/w";
  n.agent_type = "Explore";
  n.purpose = "P";
  n.background = false;
  n.spawned_by = "c1";
  n.requested_by = "codex:t";
  n.link = "env";
  n.process = "1@2";
  n.tasks = {{"1", "one", "doing one", event::TaskStatus::InProgress}};
  n.spawns = {{"c2", event::SpawnKind::Session, std::nullopt, std::nullopt, false, false,
               std::nullopt, std::nullopt, false, "t1"}};
  n.waits = {{"w", std::nullopt, std::nullopt, false, false, "t2", std::nullopt}};
  n.messages = {{"m", reducer::Direction::Received, "codex:u", std::nullopt, "s", std::nullopt,
                 "t3"}};
  n.started_at = "t0";
  n.ended_at = "t9";
  n.last_event_at = "t8";
  // asking is inserted out of order, but the output must list its keys sorted, with the empty key
  // first.
  n.asking = {{"b", "tb"}, {"a", "ta"}, {"", "te"}};
  n.planning = true;
  n.stopped = true;
  n.asked_at = "t7";
  n.background_agents = 2;
  n.headline = "h";
  n.open_tasks = 1;
  // The duplicate "x" in on is kept as is, in both the struct and its JSON.
  n.blocked = reducer::Blocked{{"x", "x"}, 1, 2, 3, true};
  n.stale = true;
  std::string out;
  n.to_json(out);
  EXPECT_EQ(out,
            R"({"id":"codex:t/a","kind":"agent","provider":"codex","parent":"codex:t",)"
            R"("children":["codex:t/a/b"],"state":"input_required","summary":"say \"hi\"\n\u0001",)"
            R"("attention":"approve","title":"T","cwd":"/w","agent_type":"Explore","purpose":"P",)"
            R"("background":false,"spawned_by":"c1","requested_by":"codex:t","link":"env",)"
            R"("process":"1@2","tasks":[{"id":"1","text":"one","active_text":"doing one",)"
            R"("status":"in_progress"}],"spawns":[{"call_id":"c2","kind":"session",)"
            R"("background":false,"run":false,"returned":false,"requested_at":"t1"}],)"
            R"("waits":[{"wait_id":"w","open":false,"spawn":false,"started_at":"t2"}],)"
            R"("messages":[{"message_id":"m","direction":"received","peer":"codex:u",)"
            R"("summary":"s","ts":"t3"}],"started_at":"t0","ended_at":"t9","last_event_at":"t8",)"
            R"("asking":{"":"te","a":"ta","b":"tb"},"planning":true,"stopped":true,)"
            R"("asked_at":"t7","background_agents":2,"headline":"h","open_tasks":1,)"
            R"("blocked":{"on":["x","x"],"starting":1,"nodes":2,"open_tasks":3,"cycle":true},)"
            R"("stale":true})");
}

// The level sets the indent. At level 1, entries start at four spaces and the closing brace at
// two, which is two spaces per level, and each nested array or object adds two more. The first
// brace has no indent, so the caller decides where it sits. An empty map prints as "{}" whatever
// the level.
TEST(NodeJson, PrettyLayoutIndentsForItsLevel) {
  reducer::NodeMap nodes;
  std::string empty;
  reducer::nodes_to_json_pretty(nodes, empty, 1);
  EXPECT_EQ(empty, "{}");

  Node n;
  n.id = "run:x";
  n.provider = "run";
  n.children = {"run:y"};
  n.last_event_at = "t";
  nodes.emplace(n.id, n);
  std::string out;
  reducer::nodes_to_json_pretty(nodes, out, 1);
  EXPECT_EQ(out,
            "{\n"
            "    \"run:x\": {\n"
            "      \"id\": \"run:x\",\n"
            "      \"kind\": \"session\",\n"
            "      \"provider\": \"run\",\n"
            "      \"children\": [\n"
            "        \"run:y\"\n"
            "      ],\n"
            "      \"state\": \"idle\",\n"
            "      \"tasks\": [],\n"
            "      \"spawns\": [],\n"
            "      \"waits\": [],\n"
            "      \"messages\": [],\n"
            "      \"last_event_at\": \"t\",\n"
            "      \"open_tasks\": 0,\n"
            "      \"stale\": false\n"
            "    }\n"
            "  }");
}

// ---- The node tree -------------------------------------------------------

TEST(Fold, EventOnADeepIdCreatesItsAncestors) {
  // One event on a two-level-deep id must create all three nodes. The top id becomes a session and
  // each id below a slash becomes an agent. Only the node named by an activity goes to Working;
  // its ancestors keep their default state.
  Graph g = Log().add(at(1), "activity", "claude-code:s1/a/b", R"({"tool":"Read"})").fold();
  ASSERT_EQ(g.nodes.size(), 3u);
  const Node& s = node(g, "claude-code:s1");
  const Node& a = node(g, "claude-code:s1/a");
  const Node& b = node(g, "claude-code:s1/a/b");
  EXPECT_EQ(s.kind, reducer::NodeKind::Session);
  EXPECT_EQ(s.state, State::Idle);
  EXPECT_EQ(s.children, std::vector<std::string>{"claude-code:s1/a"});
  EXPECT_EQ(a.kind, reducer::NodeKind::Agent);
  EXPECT_EQ(a.state, State::Working);
  EXPECT_EQ(a.children, std::vector<std::string>{"claude-code:s1/a/b"});
  EXPECT_EQ(b.parent, "claude-code:s1/a");
  for (const Node* n : {&s, &a, &b}) {
    EXPECT_EQ(n->provider, "claude-code");
    EXPECT_EQ(n->started_at, at(1));
    EXPECT_EQ(n->last_event_at, at(1));
  }
  // Only the top of the created chain is a root.
  EXPECT_EQ(g.roots, std::vector<std::string>{"claude-code:s1"});
}

// An id without a "provider:" part takes its provider from the event's source. With no source at
// all, its provider stays empty.
TEST(Fold, AnIdWithoutProviderTakesTheSourcesProvider) {
  Log log;
  log.add(at(1), "activity", "loose", R"({"tool":"Read"})");
  // The source is set on the envelope after it is built, so only the first event has one.
  log.events.back().source = event::Source{"codex", std::nullopt, std::nullopt};
  log.add(at(2), "activity", "bare", R"({"tool":"Read"})");
  Graph g = log.fold();
  EXPECT_EQ(node(g, "loose").provider, "codex");
  EXPECT_EQ(node(g, "bare").provider, "");
}

// ensure_node creates any missing ancestors of a deep id. Calling it on an existing node changes
// nothing, not even last_event_at.
TEST(NodeTree, SetParentMovesOnceAndRefusesCycles) {
  reducer::Reducer r;
  reducer::ensure_node(r, "p:a/x/y", std::nullopt, "t1");
  reducer::ensure_node(r, "p:b", std::nullopt, "t1");
  // Existing nodes are left untouched.
  reducer::ensure_node(r, "p:a", std::nullopt, "t2");
  EXPECT_EQ(r.find("p:a")->last_event_at, "t1");

  // Moving p:a/x takes it out of p:a's children and appends it to p:b's, and its own subtree goes
  // with it.
  reducer::set_parent(r, "p:a/x", "p:b", std::nullopt, "t3");
  EXPECT_TRUE(r.find("p:a")->children.empty());
  EXPECT_EQ(r.find("p:b")->children, std::vector<std::string>{"p:a/x"});
  EXPECT_EQ(r.find("p:a/x")->parent, "p:b");

  // Into its own subtree, onto itself, or onto its parent: nothing changes.
  reducer::set_parent(r, "p:a/x", "p:a/x/y", std::nullopt, "t4");
  reducer::set_parent(r, "p:a/x", "p:a/x", std::nullopt, "t4");
  reducer::set_parent(r, "p:a/x", "p:b", std::nullopt, "t4");
  // After the three refused moves, both sides of the link are unchanged, and so is the
  // grandchild's parent.
  EXPECT_EQ(r.find("p:a/x")->parent, "p:b");
  EXPECT_EQ(r.find("p:b")->children, std::vector<std::string>{"p:a/x"});
  EXPECT_EQ(r.find("p:a/x/y")->parent, "p:a/x");
}

/// Whether `target` is `start` or above it, by walking the parent links.
bool walked_above(const reducer::Reducer& r, std::string_view start, std::string_view target) {
  // At most nodes.size()+1 steps are taken, so a parent cycle ends the walk with false instead of
  // looping.
  std::string_view current = start;
  for (std::size_t steps = 0; steps <= r.nodes.size(); ++steps) {
    if (current == target) return true;
    const Node* n = r.find(current);
    // A missing node or a root ends the walk. A target that is no node is still found when start
    // is that same id, because the equality is checked first.
    if (n == nullptr || !n->parent) return false;
    current = *n->parent;
  }
  return false;
}

// Property test: is_ancestor must always give the same answer as walking the parent links up from
// the start.
TEST(NodeTree, AncestryAnswersAsTheWalkUpDoes) {
  // Long chains, moves of whole subtrees (refused ones into themselves
  // among them), nodes made since the last question, copies and moves of
  // the state, and questions about ids that are no nodes.
  std::mt19937 rng(20261212);
  // Each round starts from a fresh Reducer built with its own random ids.
  for (int round = 0; round < 20; ++round) {
    reducer::Reducer r;
    std::vector<std::string> ids;
    // A new id is usually a fresh top-level "p:n<count>". One time in four it is instead a child
    // of a random existing id. ids is then rebuilt from every node, so it also holds any ancestors
    // ensure_node created.
    auto make = [&] {
      std::string id = fmt::format("p:n{}", ids.size());
      if (!ids.empty() && rng() % 4 == 0) id = ids[rng() % ids.size()] + fmt::format("/a{}", ids.size());
      reducer::ensure_node(r, id, std::nullopt, "t");
      ids.clear();
      for (const auto& [known, node] : r.nodes) ids.push_back(known);
    };
    for (int i = 0; i < 150; ++i) make();
    // A chain through most of them, so that walks are long.
    for (std::size_t i = 1; i < 120; ++i)
      reducer::set_parent(r, ids[i], ids[i - 1], std::nullopt, "t");
    for (int op = 0; op < 600; ++op) {
      // Case 0 adds a node, case 1 copy-assigns from a temporary copy, case 2 moves out and back,
      // and cases 3 and 4 try a random move. The remaining cases only ask questions of an
      // unchanged state.
      switch (rng() % 10) {
        case 0: make(); break;
        case 1: r = reducer::Reducer(r); break;
        case 2: {
          reducer::Reducer moved(std::move(r));
          r = std::move(moved);
          break;
        }
        case 3:
        case 4:
          reducer::set_parent(r, ids[rng() % ids.size()], ids[rng() % ids.size()], std::nullopt, "t");
          break;
        default: break;
      }
      for (int q = 0; q < 20; ++q) {
        const std::string& start = ids[rng() % ids.size()];
        // About one question in twenty targets "p:none", which is never a node.
        const std::string target = rng() % 20 == 0 ? std::string("p:none") : ids[rng() % ids.size()];
        ASSERT_EQ(reducer::is_ancestor(r, start, target), walked_above(r, start, target))
            << "round " << round << " op " << op << ": " << start << " under " << target;
      }
    }
  }
}

// Timing test. It builds a chain of 20000 nodes, then tries 20000 times to move the top under one
// of the last 100 nodes, cycling through depth-1 back to depth-100. Every such move would make a
// cycle and must be refused.
TEST(NodeTree, RefusedMovesIntoADeepChainCostLittle) {
  SKIP_UNDER_SANITIZERS("it bounds the time our code takes, which the sanitizers multiply");
  // Each move of the chain's top under one of its own is refused; walking
  // the chain for each took seconds.
  constexpr int depth = 20000;
  reducer::Reducer r;
  std::vector<std::string> ids;
  for (int i = 0; i < depth; ++i) {
    ids.push_back(fmt::format("p:s{}", i));
    reducer::ensure_node(r, ids.back(), std::nullopt, "t");
    if (i > 0) reducer::set_parent(r, ids[i], ids[i - 1], std::nullopt, "t");
  }
  const auto begin = std::chrono::steady_clock::now();
  // i % 100 keeps each target deep in the chain, at most 99 links from the bottom, so every
  // refusal needs the ancestry answer for a node near the end of the chain.
  for (int i = 0; i < depth; ++i) reducer::set_parent(r, ids[0], ids[depth - 1 - i % 100], std::nullopt, "t");
  const auto took = std::chrono::steady_clock::now() - begin;
  // Even after all the attempts, the top is still a root and the chain's last link still holds.
  EXPECT_FALSE(r.find(ids[0])->parent);
  EXPECT_EQ(r.find(ids[depth - 1])->parent, ids[depth - 2]);
  // The two-second limit is only checked outside sanitizer builds, because of the skip at the top.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(NodeTree, FindSeesEveryNodeThroughGrowthCopiesAndMoves) {
  // Ids that differ only in their last bytes, the way a session's agents do,
  // and enough of them to grow the lookup several times.
  reducer::Reducer r;
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    // Every id is a child of the same session id, so ensure_node also creates that session. That
    // is why the node count expected below is ids+1.
    ids.push_back(fmt::format("claude-code:00000000-73cf256d/a{}", i));
    reducer::ensure_node(r, ids.back(), std::nullopt, "t1");
  }
  // For each copy, every node in the map must be found through find, and each answer must point to
  // that map's own entry.
  auto expect_all = [&](const reducer::Reducer& s, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(s.nodes.size(), ids.size() + 1);
    for (const auto& [id, n] : s.nodes) {
      const Node* found = s.find(id);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(found, &n) << id;  // the map's own node, not a copy
    }
    // None of these is a node: the next unused index, the shared prefix without a number, a
    // provider alone, and the empty id.
    for (std::string_view missing : {"claude-code:00000000-73cf256d/a3000",
                                     "claude-code:00000000-73cf256d/a", "claude-code", ""})
      EXPECT_EQ(s.find(missing), nullptr) << missing;
  };
  expect_all(r, "built");
  // A copy must find its own nodes, and a state moved from a copy must too.
  reducer::Reducer copy = r;
  expect_all(copy, "copied");
  reducer::Reducer moved = std::move(copy);
  expect_all(moved, "moved");
  // Nodes added to the copy are found there, and only there.
  reducer::ensure_node(moved, "codex:s2", std::nullopt, "t2");
  EXPECT_NE(moved.find("codex:s2"), nullptr);
  EXPECT_EQ(r.find("codex:s2"), nullptr);
  copy = r;  // a moved-from state takes a copy again
  expect_all(copy, "copied again");
}

// The table fixes which tool names count as a node's provider. A node whose provider is "run"
// matches by its title ("aider" yes, "goose" no). "code" is refused for the "codex" provider even
// though it is a prefix of it, so matching is not by prefix.
TEST(NodeTree, ProviderMatches) {
  struct Case {
    std::string provider, title, name;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{"cursor", "", "cursor-agent", true},
                                         {"claude-code", "", "claude", true},
                                         {"codex", "", "codex", true},
                                         {"run", "aider", "aider", true},
                                         {"run", "aider", "goose", false},
                                         {"gemini-cli", "", "gemini", true},
                                         {"codex", "", "code", false}}) {
    Node n;
    n.provider = c.provider;
    if (!c.title.empty()) n.title = c.title;
    EXPECT_EQ(reducer::provider_matches(n, c.name), c.match) << c.provider << " " << c.name;
  }
}

// ---- Applying events -----------------------------------------------------

TEST(Apply, KeyframesAndUnknownTypes) {
  // A keyframe event creates no node. An event of an unknown type still creates its node and
  // stamps last_event_at.
  Graph g = Log()
                .add(at(1), "keyframe", "claude-code:k", R"({"part":0,"parts":1,"text":"x"})")
                .add(at(2), "no.such.type", "claude-code:u", R"({"x":1})")
                .fold();
  EXPECT_FALSE(g.nodes.contains("claude-code:k"));
  EXPECT_EQ(node(g, "claude-code:u").last_event_at, at(2));
}

// agent.finished for an agent never seen makes no node unless background is explicitly false.
// Instead it is counted in the parent's background_agents, which here is 2, from the absent flag
// and the true one. With background false the node is created and Completed.
TEST(Apply, BackgroundAgentHeardOfOnlyAtItsEnd) {
  Graph g = Log()
                .add(at(1), "agent.finished", "codex:s/x", "{}")
                .add(at(2), "agent.finished", "codex:s/y", R"({"background":true})")
                .add(at(3), "agent.finished", "codex:s/z", R"({"background":false})")
                .fold();
  EXPECT_FALSE(g.nodes.contains("codex:s/x"));
  EXPECT_FALSE(g.nodes.contains("codex:s/y"));
  EXPECT_EQ(node(g, "codex:s").background_agents, 2u);
  EXPECT_EQ(node(g, "codex:s/z").state, State::Completed);
}

// Each case puts an input_required status with turn_end at 0 s, followed by one more event, and
// folds at 10 s. A tasks.updated at 1.5 s is within the two-second nearness and keeps the
// question. At 2.5 s it is not near, so the node returns to Working. An activity that may ask
// again keeps it; a message, another tool or an unknown type ends it. asked_at stays at 0 s in
// every case.
TEST(Apply, WhatBringsANodeBackFromInputRequired) {
  struct Case {
    std::string name;
    double seconds;
    std::string type, data;
    State state;
  };
  const std::string s = "claude-code:s";
  for (const Case& c : std::vector<Case>{
           {"approval activity", 5, "activity", R"({"tool":"Bash","may_ask":true})",
            State::InputRequired},
           {"tasks near the ask", 1.5, "tasks.updated", R"({"items":[]})", State::InputRequired},
           {"tasks later", 2.5, "tasks.updated", R"({"items":[]})", State::Working},
           {"message", 1, "message.sent", R"({"message_id":"m","to":"x"})", State::Working},
           {"another tool", 1, "activity", R"({"tool":"Read"})", State::Working},
           {"unknown type", 1, "whatever", "{}", State::Working}}) {
    Graph g = Log()
                  .add(at(0), "status", s,
                       R"({"state":"input_required","summary":"May I?","turn_end":true})")
                  .add(at(c.seconds), c.type, s, c.data)
                  .fold(at(10));
    const Node& n = node(g, s);
    EXPECT_EQ(n.state, c.state) << c.name;
    // attention is set exactly when the node is still waiting for input.
    EXPECT_EQ(n.attention.has_value(), c.state == State::InputRequired) << c.name;
    EXPECT_EQ(n.asked_at, at(0)) << c.name;
  }
}

// The session starts at 0 s and ends at 10 s. Child /a's idle status at 11 s is recorded in late
// by its id, and /a ends as Canceled at the session's end time with no summary. Child /b's status
// at 12 s is not late and applies normally.
TEST(Apply, StatusRightAfterTheEndIsLate) {
  const std::string s = "claude-code:s";
  Log log;
  log.add(at(0), "session.started", s)
      .add(at(10), "session.ended", s)
      .add(at(11), "status", s + "/a", R"({"state":"idle","summary":"bye"})", std::nullopt, "late1")
      .add(at(12), "status", s + "/b", R"({"state":"idle","summary":"ok"})", std::nullopt, "ok1");
  Graph g = log.fold();
  EXPECT_EQ(g.late, std::set<std::string>{"late1"});
  const Node& a = node(g, s + "/a");
  EXPECT_EQ(a.state, State::Canceled);
  EXPECT_EQ(a.ended_at, at(10));
  EXPECT_EQ(a.summary, std::nullopt);
  EXPECT_EQ(node(g, s + "/b").state, State::Idle);
  EXPECT_EQ(node(g, s + "/b").summary, "ok");
}

// The session ends one second after it starts, and a status follows half a second later. An idle
// status there is late and leaves the session Completed, while a working status is applied and
// makes it Working again.
TEST(Apply, AfterAQuickEndOnlyIdleIsLate) {
  const std::string s = "claude-code:s";
  for (auto [state, late] : {std::pair{"working", false}, std::pair{"idle", true}}) {
    Graph g = Log()
                  .add(at(0), "session.started", s)
                  .add(at(1), "session.ended", s)
                  .add(at(1.5), "status", s, fmt::format(R"({{"state":"{}"}})", state),
                       std::nullopt, "st")
                  .fold();
    EXPECT_EQ(g.late.contains("st"), late) << state;
    EXPECT_EQ(node(g, s).state, late ? State::Completed : State::Working) << state;
  }
}

// An idle status after a plan-mode activity turns into a question with fixed attention text, asked
// at that status's time. planning is cleared and the idle summary is dropped.
TEST(Apply, IdleAfterPlanModeAsksForTheReview) {
  const std::string s = "claude-code:s";
  Graph g = Log()
                .add(at(0), "activity", s, R"({"tool":"Plan mode"})")
                .add(at(1), "status", s, R"({"state":"idle","summary":"done planning"})")
                .fold(at(2));
  const Node& n = node(g, s);
  EXPECT_EQ(n.state, State::InputRequired);
  EXPECT_EQ(n.attention, "Plan ready for your review");
  EXPECT_EQ(n.asked_at, at(1));
  EXPECT_FALSE(n.planning);
  EXPECT_EQ(n.summary, std::nullopt);
}

TEST(Apply, WhatAStatusChanges) {
  // Each case follows a foreground request and a question at 1 s with its
  // own statuses.
  struct Case {
    std::string name;
    std::vector<std::pair<double, std::string>> statuses;
    State state;
    reducer::Text attention, summary, ended_at, asked_at, title;
    bool returned;
  };
  const std::string s = "claude-code:s";
  // An idle status at 2.5 s is 1.5 s after the question at 1 s, so it is near and absorbed. At 4 s
  // it is not near and ends the turn. A failed then working pair leaves the node Working with the
  // new title. A bare input_required keeps both attention and summary empty.
  for (const Case& c : std::vector<Case>{
           {"idle near the question is absorbed",
            {{2.5, R"({"state":"idle","summary":"rest"})"}},
            State::InputRequired, "May I?", std::nullopt, std::nullopt, at(1), std::nullopt, true},
           {"idle later ends the turn",
            {{4, R"({"state":"idle","summary":"rest"})"}},
            State::Idle, std::nullopt, "rest", std::nullopt, std::nullopt, std::nullopt, true},
           {"finished",
            {{4, R"({"state":"completed","summary":"done"})"}},
            State::Completed, std::nullopt, "done", at(4), std::nullopt, std::nullopt, true},
           {"working again, titled",
            {{3, R"({"state":"failed"})"}, {4, R"({"state":"working","title":"T"})"}},
            State::Working, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "T", true},
           {"working keeps the request open",
            {{4, R"({"state":"working","summary":"on it"})"}},
            State::Working, std::nullopt, "on it", std::nullopt, std::nullopt, std::nullopt, false},
           {"a question without a summary or a turn end",
            {{4, R"({"state":"input_required"})"}},
            State::InputRequired, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, false}}) {
    Log log;
    // spawn.requested has no "background" key, so it counts as a foreground request and gives the
    // node one spawn with a spawn wait.
    log.add(at(0), "spawn.requested", s, R"({"call_id":"c1","purpose":"look"})")
        .add(at(1), "status", s, R"({"state":"input_required","summary":"May I?","turn_end":true})");
    // The case's own statuses are added after the question, in the order listed.
    for (const auto& [seconds, data] : c.statuses) log.add(at(seconds), "status", s, data);
    // The fold runs at 5 s, after every status, so none of them is still within recheck time.
    Graph g = log.fold(at(5));
    const Node& n = node(g, s);
    EXPECT_EQ(n.state, c.state) << c.name;
    EXPECT_EQ(n.attention, c.attention) << c.name;
    EXPECT_EQ(n.summary, c.summary) << c.name;
    EXPECT_EQ(n.ended_at, c.ended_at) << c.name;
    EXPECT_EQ(n.asked_at, c.asked_at) << c.name;
    EXPECT_EQ(n.title, c.title) << c.name;
    ASSERT_EQ(n.spawns.size(), 1u) << c.name;
    EXPECT_EQ(n.spawns[0].returned, c.returned) << c.name;
    // The spawn's wait is the node's first wait, and it stays open exactly as long as the spawn
    // has not returned.
    EXPECT_EQ(n.waits.at(0).open, !c.returned) << c.name;
  }
}

// Ending the session at 6 s completes it, clears asking and planning, and cancels its unfinished
// agent /a. The agent /done finishes twice and is then spawned again.
TEST(Apply, EndsOfSessionsAndAgents) {
  const std::string s = "claude-code:s";
  Graph g = Log()
                .add(at(0), "session.started", s)
                .add(at(1), "activity", s, R"({"tool":"Plan mode"})")
                .add(at(2), "activity", s, R"({"tool":"Bash","label":"ls","may_ask":true})")
                .add(at(3), "agent.spawned", s + "/a", R"({"agent_type":"Explore"})")
                .add(at(3), "agent.finished", s + "/done", R"({"background":false,"summary":"ok"})")
                .add(at(4), "agent.finished", s + "/done", R"({"status":"failed"})")
                .add(at(5), "agent.spawned", s + "/done", R"({"purpose":"again","background":true})")
                .add(at(6), "session.ended", s)
                .fold(at(60));
  const Node& session = node(g, s);
  EXPECT_EQ(session.state, State::Completed);
  EXPECT_EQ(session.ended_at, at(6));
  EXPECT_TRUE(session.asking.empty());
  EXPECT_FALSE(session.planning);
  EXPECT_EQ(node(g, s + "/a").state, State::Canceled);
  // A later agent.finished sets its state whatever it was; agent.spawned on a
  // finished agent keeps it finished but takes its texts.
  const Node& done = node(g, s + "/done");
  EXPECT_EQ(done.state, State::Failed);
  EXPECT_EQ(done.summary, "ok");
  EXPECT_EQ(done.ended_at, at(4));
  EXPECT_EQ(done.purpose, "again");
  EXPECT_EQ(done.background, true);
}

// tasks.updated replaces the list. The first task.upserted adds task 7 with the default text "Task
// 7", the second sets its status, and task.deleted removes task 2.
TEST(Apply, TaskUpsertsAndDeletes) {
  const std::string s = "codex:s";
  Graph g = Log()
                .add(at(0), "tasks.updated", s,
                     R"({"items":[{"id":"1","text":"one","status":"completed"},
                                  {"id":"2","text":"two","status":"pending"}]})")
                .add(at(1), "task.upserted", s, R"({"id":"7"})")
                .add(at(2), "task.upserted", s, R"({"id":"7","status":"in_progress"})")
                .add(at(3), "task.deleted", s, R"({"id":"2"})")
                .fold();
  const Node& n = node(g, s);
  // Task 1 (completed) and task 7 (in progress) remain. Only task 7 is open, and its text becomes
  // the headline.
  ASSERT_EQ(n.tasks.size(), 2u);
  EXPECT_EQ(n.tasks[1], (reducer::Task{"7", "Task 7", std::nullopt,
                                       event::TaskStatus::InProgress}));
  EXPECT_EQ(n.open_tasks, 1u);
  EXPECT_EQ(n.headline, "Task 7");
}

// "to":"b" names a sibling that exists, so it resolves to s/b. The second m1 repeats a message id
// and is dropped whole, body included. "nobody" matches no sibling and is kept as the peer text.
TEST(Apply, MessagesReachNodesByIdOrBySiblingName) {
  const std::string s = "claude-code:s";
  Graph g = Log()
                .add(at(0), "activity", s + "/b", R"({"tool":"Read"})")
                .add(at(1), "message.sent", s + "/a", R"({"message_id":"m1","to":"b","body":"hi"})")
                .add(at(2), "message.sent", s + "/a", R"({"message_id":"m1","to":"b","body":"again"})")
                .add(at(3), "message.sent", s + "/a", R"({"message_id":"m2","to":"nobody"})")
                .fold();
  const Node& a = node(g, s + "/a");
  ASSERT_EQ(a.messages.size(), 2u);
  EXPECT_EQ(a.messages[0].peer, s + "/b");
  EXPECT_EQ(a.messages[0].body, "hi");
  EXPECT_EQ(a.messages[1].peer, "nobody");
  const Node& b = node(g, s + "/b");
  // The receiver gets one received entry for m1, with the sender as its peer; the repeat adds
  // nothing.
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.messages[0].direction, reducer::Direction::Received);
  EXPECT_EQ(b.messages[0].peer, s + "/a");
}

// The envelope's parent argument links codex:c under the node it names, with link "env".
// link_method sets run:r's link to "run". The session ends at 2 s and starts again at 3 s.
TEST(Apply, SessionStartLinksToTheParentItNames) {
  Graph g = Log()
                .add(at(0), "session.started", "codex:c", R"({"cwd":"/w"})", "claude-code:p")
                .add(at(1), "session.started", "run:r", R"({"link_method":"run"})", "codex:c")
                .add(at(2), "session.ended", "codex:c", "{}")
                .add(at(3), "session.started", "codex:c", "{}", "claude-code:p")
                .fold();
  const Node& c = node(g, "codex:c");
  EXPECT_EQ(c.parent, "claude-code:p");
  EXPECT_EQ(c.link, "env");
  // The restart's empty data leaves the earlier cwd, while state and ended_at are reset.
  EXPECT_EQ(c.state, State::Idle);  // a restart revives a finished session
  EXPECT_EQ(c.ended_at, std::nullopt);
  EXPECT_EQ(c.cwd, "/w");
  EXPECT_EQ(node(g, "run:r").link, "run");
  // claude-code:p exists only because codex:c names it as parent, and it is the only root.
  EXPECT_EQ(g.roots, std::vector<std::string>{"claude-code:p"});
}

// ---- Folding and finishing -------------------------------------------------

TEST(Fold, EventsApplyInTimeThenIdOrder) {
  const std::string s = "codex:s";
  Log log;
  // Events A and B share a time, so A is applied before B and B's summary "second" wins. The event
  // whose ts does not parse is applied first, as started_at shows, and later events overwrite
  // last_event_at.
  log.add(at(5), "status", s, R"({"state":"working","summary":"second"})", std::nullopt, "B")
      .add(at(5), "status", s, R"({"state":"working","summary":"first"})", std::nullopt, "A")
      .add("not a time", "status", s, R"({"state":"working","summary":"epoch"})", std::nullopt,
           "Z");
  Graph g = log.fold();
  EXPECT_EQ(node(g, s).summary, "second");
  EXPECT_EQ(node(g, s).last_event_at, at(5));
  EXPECT_EQ(node(g, s).started_at, "not a time");
  // An empty span of events folds to a graph with no nodes.
  EXPECT_TRUE(reducer::reduce_from(nullptr, std::span<const event::Envelope>(), base,
                                   std::chrono::minutes(30))
                  .nodes.empty());
}

// Folds `lines` as the fold reads them, and as envelopes read one by one,
// expects the same graph of both, and returns it; `unreadable` counts the
// lines the fold couldn't read.
Graph fold_both_ways(const std::vector<std::string_view>& lines, std::size_t& unreadable) {
  std::vector<event::Envelope> envelopes;
  // Lines that don't decode as envelopes are skipped here, just as the line fold skips them.
  for (auto line : lines)
    if (auto e = event::Envelope::from_json(line)) envelopes.push_back(std::move(*e));
  // fold_lines counts the lines it can't read into `unreadable`, and finish runs at the same time
  // and threshold as the envelope fold.
  Graph from_lines = reducer::fold_lines(lines, unreadable)
                         .finish(*clock::parse(at(60)), std::chrono::minutes(30));
  Graph from_envelopes = reducer::reduce_from(nullptr, envelopes, *clock::parse(at(60)),
                                              std::chrono::minutes(30));
  EXPECT_EQ(from_lines.roots, from_envelopes.roots);
  // Comparing whole node maps catches any field that differs between the two paths.
  EXPECT_EQ(from_lines.nodes, from_envelopes.nodes);
  return from_lines;
}

TEST(Fold, LinesFoldAsTheirEnvelopesDo) {
  // Canonical lines, lines in another key order or with escapes in their id,
  // an unreadable line and a line whose id collides with another's time.
  const std::string s = "claude-code:s";
  Log log;
  // The lines are added out of time order, and B ties C at 3 s. One id is written with a JSON
  // escape, so the raw line text differs from the decoded id, and one ts does not parse.
  log.add(at(3), "status", s, R"({"state":"working","summary":"three"})", std::nullopt, "C")
      .add(at(1), "session.started", s, R"({"cwd":"/w"})", std::nullopt, "A")
      .add(at(3), "status", s, R"({"state":"idle","summary":"also three"})", std::nullopt, "B")
      .add(at(2), "agent.spawned", s + "/a", R"({"agent_type":"x"})", s, "A\\u0042")
      .add("bad time", "status", s + "/a", R"({"state":"working"})", std::nullopt, "Z");
  std::vector<std::string> texts;
  for (const auto& e : log.events) texts.push_back(e.to_json());
  // This line uses another key order and is built by hand, so it is not canonical to_json output.
  texts.push_back(R"({"id":"D","node":"claude-code:s","v":1,"type":"status","ts":")" + at(4) +
                  R"(","data":{"state":"working","summary":"four"}})");
  // A line without a node, and a line that is not JSON at all, are the two unreadable ones.
  texts.push_back(R"({"v":1,"id":"E","ts":")" + at(5) + R"(","type":"status"})");  // no node
  texts.push_back("not json");
  std::vector<std::string_view> lines(texts.begin(), texts.end());

  std::size_t unreadable = 0;
  Graph from_lines = fold_both_ways(lines, unreadable);
  EXPECT_EQ(unreadable, 2u);
  // D, at 4 s, is the latest status that reads, so its summary is the one that remains.
  EXPECT_EQ(node(from_lines, s).summary, "four");
}

TEST(Fold, LinesInManyRunsFoldInTheStableOrderOfTheirPlaces) {
  // Logs whose lines come in and out of order, places that come twice (one
  // time and id, another message), lines in another key order and lines that
  // don't read among them: every message lands in the fold's order, which
  // must be the stable sort by place that the fold of envelopes makes.
  const std::string s = "claude-code:s";
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> texts;
    // Each round has between 1 and 80 lines. One ts in nine does not parse, and ids come from only
    // four values, so places often tie.
    const int count = 1 + static_cast<int>(random() % 80);
    for (int i = 0; i < count; ++i) {
      const std::string ts = random() % 9 == 0 ? "not a time" : at(random() % 6);
      const std::string id = fmt::format("I{}", random() % 4);
      const std::string data = fmt::format(R"({{"message_id":"m{}","to":"{}"}})", i, s);
      // One line in twelve is built by hand in another key order, one in twelve is not JSON, and
      // the rest are canonical to_json output.
      switch (random() % 12) {
        case 0:
          texts.push_back(R"({"id":")" + id + R"(","node":")" + s +
                          R"(","v":1,"type":"message.sent","ts":")" + ts + R"(","data":)" +
                          data + "}");
          break;
        case 1: texts.push_back("not json"); break;
        default:
          texts.push_back(testsupport::envelope(id, ts, "message.sent", s,
                                                testsupport::parsed(data), std::nullopt)
                              .to_json());
      }
    }
    std::vector<std::string_view> lines(texts.begin(), texts.end());
    std::size_t unreadable = 0;
    fold_both_ways(lines, unreadable);

    // The latest place is the greatest of the lines that read.
    std::optional<std::pair<clock::Time, std::string>> latest, last;
    for (auto line : lines)
      if (auto e = event::Envelope::from_json(line)) {
        std::pair<clock::Time, std::string> place{reducer::event_time(*e), e->id};
        if (!latest || place > *latest) latest = place;
      }
    std::size_t ignored = 0;
    // Only the reported place is used here, so the folded graph is thrown away.
    static_cast<void>(reducer::fold_lines(lines, ignored, &last));
    EXPECT_EQ(last, latest) << "round " << round;
  }
}

TEST(Fold, LinesWithOddDataFoldAsTheirEnvelopesDo) {
  // Data with repeated keys, values of the wrong type, unknown keys holding
  // deep values, data before the type, and data that doesn't decode.
  const std::string s = "claude-code:s";
  const std::string a = s + "/a";
  auto text = [](double t, const std::string& type, const std::string& node,
                 const std::string& data) {
    // The id is "i" plus std::to_string of the time, so 1 gives "i1.000000". Each line has its own
    // id and time.
    return R"({"v":1,"id":"i)" + std::to_string(t) + R"(","ts":")" + at(t) + R"(","type":")" +
           type + R"(","node":")" + node + R"(","data":)" + data + "}";
  };
  // Duplicate keys, wrong value types, unknown deep values, null data and data placed before
  // "type" must all be read the same way by both paths, including which of two repeated keys takes
  // effect.
  std::vector<std::string> texts = {
      text(1, "session.started", s, R"({"cwd":"/w","cwd":"/v","x":[[{"y":{}}]]})"),
      text(2, "status", s, R"({"state":7,"state":"working","summary":"two"})"),
      text(3, "status", s, R"({"state":"idle","summary":["no"]})"),
      text(4, "tasks.updated", s,
           R"({"items":[{"id":"1","text":"t","status":"in_progress","id":"2"}]})"),
      text(5, "tasks.updated", s, R"({"items":[{"id":"3","text":"t","status":"done"}]})"),
      text(6, "agent.spawned", a, R"({"agent_type":"x","background":null,"more":{"a":[1]}})"),
      text(7, "agent.finished", a, R"({"status":"failed","status":"completed"})"),
      text(8, "activity", s, R"({"tool":"Bash","may_ask":true,"may_ask":"yes"})"),
      text(9, "spawn.requested", s, R"({"call_id":"c","kind":"session","kind":"agent"})"),
      text(10, "other.kind", s, R"({"state":"failed"})"),
      text(11, "status", s, "null"),
      R"({"v":1,"id":"j","ts":")" + at(12) +
          R"(","data":{"state":"input_required","summary":"late type"},"type":"status","node":")" +
          s + "\"}",
  };
  std::vector<std::string_view> lines(texts.begin(), texts.end());
  std::size_t unreadable = 0;
  Graph from_lines = fold_both_ways(lines, unreadable);
  // Every line here reads, including the one with null data and the one with data before its type.
  EXPECT_EQ(unreadable, 0u);
  // The two task lists together must leave the node with exactly one task.
  EXPECT_EQ(node(from_lines, s).tasks.size(), 1u);
}

// An activity that may ask for approval is still Working at 9.5 s, and the graph asks to be
// rechecked at 10 s. At 10 s it becomes a question with fixed attention text, and there is nothing
// left to recheck.
TEST(Fold, UnansweredApprovalTurnsIntoAttentionAfterTenSeconds) {
  const std::string a = "claude-code:s/a";
  Log log;
  log.add(at(0), "activity", a, R"({"tool":"Bash","label":"rm -rf build","may_ask":true})");
  Graph young = log.fold(at(9.5));
  EXPECT_EQ(node(young, a).state, State::Working);
  EXPECT_EQ(young.recheck, clock::parse(at(10)));

  Graph old = log.fold(at(10));
  EXPECT_EQ(node(old, a).state, State::InputRequired);
  EXPECT_EQ(node(old, a).attention, "May be waiting for your approval to run a command");
  EXPECT_EQ(old.recheck, std::nullopt);

  // Asks past the end of 64-bit nanoseconds (2262), and at the end of the
  // last year a time can name, are rechecked ten seconds on.
  for (const char* ts : {"2262-04-11T23:47:16.000Z", "9999-12-31T23:59:59.999Z"}) {
    Log last;
    last.add(ts, "activity", a, R"({"tool":"Bash","may_ask":true})");
    Graph later = last.fold(at(10));
    EXPECT_EQ(node(later, a).state, State::Working) << ts;
    EXPECT_EQ(later.recheck, *clock::parse(ts) + std::chrono::seconds(10)) << ts;
  }
}

// A working node quiet since 0 s is not stale at 1800 s, which is exactly the 30-minute threshold,
// and is stale at 1801 s, so staleness needs strictly more than the threshold.
TEST(Fold, StaleNeedsQuietWorkWithNothingToWaitFor) {
  const auto threshold = std::chrono::minutes(30);
  const std::string a = "claude-code:s/a";
  Log quiet;
  quiet.add(at(0), "activity", a, R"({"tool":"Read"})");
  EXPECT_FALSE(node(quiet.fold(at(1800), threshold), a).stale);
  EXPECT_TRUE(node(quiet.fold(at(1801), threshold), a).stale);

  // Waiting on a node that does not exist keeps the quiet node from going stale.
  Log on_unknown = quiet;
  on_unknown.add(at(0), "wait.started", a, R"({"wait_id":"w","on":"claude-code:elsewhere"})");
  EXPECT_FALSE(node(on_unknown.fold(at(1801), threshold), a).stale);

  // Waiting on a node that has already finished does not count, so the node goes stale anyway.
  Log on_finished = quiet;
  on_finished.add(at(0), "agent.finished", "claude-code:s/b", R"({"background":false})")
      .add(at(0), "wait.started", a, R"({"wait_id":"w","on":"claude-code:s/b"})");
  EXPECT_TRUE(node(on_finished.fold(at(1801), threshold), a).stale);
}

TEST(Fold, Headlines) {
  // Task i is named "task i", and only task 1 has an active text ("doing 1").
  auto tasks = [](std::vector<event::TaskStatus> statuses) {
    Node n;
    for (std::size_t i = 0; i < statuses.size(); ++i)
      n.tasks.push_back({std::to_string(i), fmt::format("task {}", i),
                         i == 1 ? reducer::Text("doing 1") : std::nullopt, statuses[i]});
    return n;
  };
  using enum event::TaskStatus;
  // An in-progress task shows its active text, or its plain text if it has none, followed by a
  // count of pending tasks. With no in-progress task the headline counts pending tasks, singular
  // for one. All completed gives no headline.
  EXPECT_EQ(reducer::headline(tasks({Pending, InProgress, Pending})), "doing 1 (+2 pending)");
  EXPECT_EQ(reducer::headline(tasks({InProgress})), "task 0");
  EXPECT_EQ(reducer::headline(tasks({Pending, Pending})), "2 tasks pending");
  EXPECT_EQ(reducer::headline(tasks({Completed, Pending})), "1 task pending");
  EXPECT_EQ(reducer::headline(tasks({Completed})), std::nullopt);
  // A summary, even an empty one, takes the place of the task headline.
  Node summed = tasks({Pending});
  summed.summary = "";
  EXPECT_EQ(reducer::headline(summed), "");
}

TEST(Fold, ChildrenByStartAndRootsByLatestActivity) {
  // The untimed "later" is applied first but sorts as text, and 'l' comes after '2', so it sorts
  // after the ISO times. codex:a and codex:b share their latest activity at 3 s and fall back to
  // id order.
  Graph g = Log()
                .add("2025-06-01T10:00:01.000Z", "activity", "codex:s/late", R"({"tool":"x"})")
                .add("later", "activity", "codex:s/untimed", R"({"tool":"x"})")
                .add("2025-06-01T10:00:00.500Z", "activity", "codex:s/early", R"({"tool":"x"})")
                .add(at(3), "activity", "codex:b", R"({"tool":"x"})")
                .add(at(3), "activity", "codex:a", R"({"tool":"x"})")
                .add(at(2), "activity", "codex:z", R"({"tool":"x"})")
                .fold();
  // "later" is no time: it is applied first, but sorts as text after the others.
  EXPECT_EQ(node(g, "codex:s").children,
            (std::vector<std::string>{"codex:s/early", "codex:s/late", "codex:s/untimed"}));
  EXPECT_EQ(g.roots, (std::vector<std::string>{"codex:s", "codex:a", "codex:b", "codex:z"}));

  // A child without a start, or that is not a node, sorts first in its place.
  reducer::Reducer r;
  reducer::ensure_node(r, "p:s", std::nullopt, "t");
  // These children get a creation time of "x", and the starts set below replace or clear it.
  for (std::string id : {"p:s/one", "p:s/none", "p:s/half"})
    reducer::ensure_node(r, id, std::nullopt, "x");
  r.find("p:s/one")->started_at = "2025-06-01T10:00:01.000Z";
  r.find("p:s/none")->started_at.reset();
  r.find("p:s/half")->started_at = "2025-06-01T10:00:00.500Z";
  r.find("p:s")->children.insert(r.find("p:s")->children.begin() + 1, "p:ghost");
  // finish takes the Reducer by rvalue, so r is moved and not used again.
  Graph h = std::move(r).finish(base, std::chrono::minutes(30));
  EXPECT_EQ(node(h, "p:s").children,
            (std::vector<std::string>{"p:ghost", "p:s/none", "p:s/half", "p:s/one"}));
}

// ---- Spawns, waits and links ---------------------------------------------

TEST(Links, AgentPairsWithItsSessionsRequestAndItsWaitEnds) {
  const std::string s = "claude-code:s";
  Log log;
  // The request carries agent_type and purpose, and the agent spawned a second later has the same
  // agent_type. That is enough to pair them: the agent takes the call id, the requester, the
  // purpose and background false.
  log.add(at(0), "spawn.requested", s,
          R"({"call_id":"c1","agent_type":"Explore","purpose":"Find the bug"})")
      .add(at(1), "agent.spawned", s + "/a1", R"({"agent_type":"Explore"})");
  Graph open = log.fold(at(5));
  const Node& a = node(open, s + "/a1");
  EXPECT_EQ(a.spawned_by, "c1");
  EXPECT_EQ(a.requested_by, s);
  EXPECT_EQ(a.purpose, "Find the bug");
  EXPECT_EQ(a.background, false);
  const Node& parent = node(open, s);
  // The pairing gives the parent a spawn wait on the new agent and sets the spawn's child, so the
  // parent is blocked on that agent.
  ASSERT_EQ(parent.waits.size(), 1u);
  EXPECT_EQ(parent.waits[0].on, s + "/a1");
  EXPECT_TRUE(parent.waits[0].spawn);
  EXPECT_EQ(parent.spawns[0].child, s + "/a1");
  ASSERT_TRUE(parent.blocked);
  EXPECT_EQ(parent.blocked->on, std::vector<std::string>{s + "/a1"});

  // spawn.returned closes the spawn's wait at 2 s. The later spawn.requested repeats call id c1
  // and is ignored, purpose included.
  log.add(at(2), "spawn.returned", s, R"({"call_id":"c1"})")
      .add(at(3), "spawn.requested", s, R"({"call_id":"c1","purpose":"ignored"})");
  Graph done = log.fold(at(5));
  const Node& p = node(done, s);
  EXPECT_FALSE(p.waits[0].open);
  EXPECT_EQ(p.waits[0].ended_at, at(2));
  EXPECT_TRUE(p.spawns[0].returned);
  EXPECT_EQ(p.spawns.size(), 1u);  // a repeated request is ignored whole
  EXPECT_FALSE(p.blocked);
}

TEST(Waits, NearMeansAtMostTwoSecondsEitherWay) {
  struct Case {
    std::string a, b;
    bool near;
  };
  // Two seconds apart counts as near in either order, 2.001 s does not, and a ts that doesn't
  // parse is never near anything, not even an equal text.
  for (const Case& c : std::vector<Case>{{at(0), at(2), true},
                                         {at(2), at(0), true},
                                         {at(0), at(2.001), false},
                                         {at(2.001), at(0), false},
                                         {at(0), "not a time", false},
                                         {"not a time", "not a time", false}})
    EXPECT_EQ(reducer::near(c.a, c.b), c.near) << c.a << " " << c.b;
}

// The second wait.started at 1 s reuses the open id "w" and is ignored, so the first wait keeps
// "on" codex:x. After the wait ends at 2 s, the id can start a new wait.
TEST(Waits, RepeatedIdsAndWhatEndsThem) {
  const std::string s = "claude-code:s";
  // A wait id counts once while its wait is open, and can be used again after.
  Graph again = Log()
                    .add(at(0), "wait.started", s, R"({"wait_id":"w","on":"codex:x"})")
                    .add(at(1), "wait.started", s, R"({"wait_id":"w","on":"codex:y"})")
                    .add(at(2), "wait.ended", s, R"({"wait_id":"w"})")
                    .add(at(3), "wait.started", s, R"({"wait_id":"w","on":"codex:y"})")
                    .fold();
  const Node& n = node(again, s);
  ASSERT_EQ(n.waits.size(), 2u);
  // The Wait fields follow the struct's order: id, on, an unset field, open, spawn, started_at,
  // ended_at.
  EXPECT_EQ(n.waits[0], (reducer::Wait{"w", "codex:x", std::nullopt, false, false, at(0), at(2)}));
  EXPECT_EQ(n.waits[1], (reducer::Wait{"w", "codex:y", std::nullopt, true, false, at(3),
                                       std::nullopt}));

  // An agent's end ends the waits on it but not the wait of the request that
  // started it; a session's end ends both.
  Graph ends = Log()
                   .add(at(0), "spawn.requested", s, R"({"call_id":"c1"})")
                   .add(at(1), "agent.spawned", s + "/x", R"({"call_id":"c1"})")
                   .add(at(2), "wait.started", s, R"({"wait_id":"w","on":"claude-code:s/x"})")
                   .add(at(3), "spawn.requested", s, R"({"call_id":"c2","kind":"session"})")
                   .add(at(4), "session.started", "codex:k", "{}", s)
                   .add(at(5), "wait.started", s, R"({"wait_id":"v","on":"codex:k"})")
                   .add(at(6), "agent.finished", s + "/x")
                   .add(at(7), "session.ended", "codex:k")
                   .fold();
  struct Expected {
    std::string wait_id, on;
    bool open;
  };
  const Node& m = node(ends, s);
  // The spawn wait c1 stays open after its agent finishes, while the explicit wait w on the same
  // agent closes. The session's end closes both its spawn wait c2 and the explicit wait v.
  std::vector<Expected> expected{{"c1", s + "/x", true},
                                 {"w", s + "/x", false},
                                 {"c2", "codex:k", false},
                                 {"v", "codex:k", false}};
  ASSERT_EQ(m.waits.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m.waits[i].wait_id, expected[i].wait_id);
    EXPECT_EQ(m.waits[i].on, expected[i].on) << expected[i].wait_id;
    EXPECT_EQ(m.waits[i].open, expected[i].open) << expected[i].wait_id;
  }
}

// A background session request pairs with a session that starts up to 600 s after it, 600 s
// included. At 600.001 s it does not pair, and the session falls back to the parent named on its
// start.
TEST(Links, BackgroundSessionRequestsFitForTenMinutes) {
  for (auto [delay, pairs] : {std::pair{600.0, true}, std::pair{600.001, false}}) {
    Graph g = Log()
                  .add(at(0), "spawn.requested", "claude-code:p/a",
                       R"({"call_id":"c","kind":"session","background":true})")
                  .add(at(delay), "session.started", "codex:c", "{}", "claude-code:p")
                  .fold(at(700));
    const Node& c = node(g, "codex:c");
    EXPECT_EQ(c.spawned_by.has_value(), pairs) << delay;
    // When paired, the session's parent is the requesting agent p/a, not the parent its start
    // names.
    EXPECT_EQ(c.parent, pairs ? "claude-code:p/a" : "claude-code:p") << delay;
  }
}

TEST(Links, WhichSessionRequestASessionAnswers) {
  struct Request {
    double before;  // seconds before the session's start
    std::string call, extra;
  };
  struct Case {
    std::string session;
    std::vector<Request> requests;
    std::string answered;  // empty: none
  };
  const std::string bg = R"("background":true)", fg = R"("background":false)";
  // Each case lists its requests and which call id, if any, the session takes. Between two
  // background requests, the one taken is the one the table lists. A foreground request typed for
  // another tool is refused. A session prefers a request typed for its own tool over an older
  // untyped one. A "run" session needs a matching type, a title match or run:true. A session of
  // another provider refuses run:true. A request made after the start is never taken.
  for (const Case& c : std::vector<Case>{
           {"codex:c", {{90, "c90", bg}, {30, "c30", bg}}, "c30"},
           {"codex:c", {{40, "c40", bg}, {30, "c30", bg}}, "c40"},
           {"codex:c", {{10, "c", fg + R"(,"agent_type":"claude")"}}, ""},
           {"codex:c", {{10, "c", fg + R"(,"agent_type":"codex")"}}, "c"},
           {"codex:c", {{10, "c", fg + R"(,"agent_type":"mytool")"}}, "c"},
           {"claude-code:c", {{50, "old", fg}, {10, "own", fg + R"(,"agent_type":"claude")"}}, "own"},
           {"run:r", {{10, "c", fg}}, ""},
           {"run:r", {{10, "c", fg + R"(,"agent_type":"aider")"}}, "c"},
           {"run:r", {{10, "c", fg + R"(,"run":true)"}}, "c"},
           {"codex:c", {{10, "c", fg + R"(,"run":true)"}}, ""},
           {"codex:c", {{-1, "c", fg}}, ""}}) {
    Log log;
    for (const Request& r : c.requests)
      log.add(at(100 - r.before), "spawn.requested", "claude-code:p/a",
              fmt::format(R"({{"call_id":"{}","kind":"session",{}}})", r.call, r.extra));
    // Every session starts with the title "aider", which the run-session cases match by type.
    log.add(at(100), "session.started", c.session, R"({"title":"aider"})", "claude-code:p");
    Graph g = log.fold(at(200));
    // An empty answered means the session must stay unpaired.
    EXPECT_EQ(node(g, c.session).spawned_by.value_or(""), c.answered)
        << c.session << " " << c.requests.front().call;
  }
}

// An agent.spawned without a type or call id pairs only when exactly one request is open. With two
// open requests it stays unpaired.
TEST(Links, AnUntypedAgentTakesTheOnlyRequestLeft) {
  for (int requests : {1, 2}) {
    Log log;
    for (int i = 0; i < requests; ++i)
      log.add(at(i), "spawn.requested", "codex:s",
              fmt::format(R"({{"call_id":"c{}","agent_type":"Explore"}})", i));
    log.add(at(5), "agent.spawned", "codex:s/x");
    Graph g = log.fold();
    EXPECT_EQ(node(g, "codex:s/x").spawned_by.has_value(), requests == 1) << requests;
  }
}

TEST(Links, SessionStartedInTheSameInstantAsItsRequest) {
  // The start sorts before the request (its id is smaller) and is paired
  // when the request arrives.
  Log log;
  // Ids A and B are given explicitly so the start sorts before the request at the same instant.
  log.add(at(0), "session.started", "run:r", R"({"title":"make"})", "claude-code:p", "A")
      .add(at(0), "spawn.requested", "claude-code:p",
           R"({"call_id":"c","kind":"session","run":true})", std::nullopt, "B");
  Graph g = log.fold();
  EXPECT_EQ(node(g, "run:r").spawned_by, "c");
  EXPECT_EQ(node(g, "claude-code:p").spawns[0].child, "run:r");
}

// The titled background request pairs with the later session of the same title, linking it under
// the requester as "suggested". The session started before the request is not linked. A session
// whose ancestors list holds codex:s's process "100@1" is linked under codex:s as "process".
TEST(Links, TitledRequestsAndProcessAncestors) {
  Graph g = Log()
                .add("2025-06-01T10:00:00.000Z", "spawn.requested", "claude-code:p",
                     R"({"call_id":"c","kind":"session","title":"Fix login","background":true})")
                .add("2025-06-01T09:59:00.000Z", "session.started", "codex:early",
                     R"({"title":"Fix login"})")
                .add("2025-06-01T10:05:00.000Z", "session.started", "codex:s",
                     R"({"title":"Fix login","process":"100@1"})")
                .add("2025-06-01T10:06:00.000Z", "session.started", "codex:child",
                     R"({"ancestors":["7@7","100@1"]})")
                .fold(at(600));
  EXPECT_EQ(node(g, "codex:early").parent, std::nullopt);
  const Node& s = node(g, "codex:s");
  EXPECT_EQ(s.parent, "claude-code:p");
  EXPECT_EQ(s.link, "suggested");
  const Node& child = node(g, "codex:child");
  EXPECT_EQ(child.parent, "codex:s");
  EXPECT_EQ(child.link, "process");
}

// A "Turn stopped" activity followed by idle cancels the foreground agent at the idle status's
// time, marks its spawn returned, and clears stopped again.
TEST(Links, StoppedTurnCancelsItsForegroundAgents) {
  const std::string s = "claude-code:s";
  Graph g = Log()
                .add(at(0), "spawn.requested", s, R"({"call_id":"c1"})")
                .add(at(1), "agent.spawned", s + "/a", R"({"call_id":"c1"})")
                .add(at(2), "activity", s, R"({"tool":"Turn stopped"})")
                .add(at(3), "status", s, R"({"state":"idle"})")
                .fold();
  EXPECT_EQ(node(g, s + "/a").state, State::Canceled);
  EXPECT_EQ(node(g, s + "/a").ended_at, at(3));
  EXPECT_FALSE(node(g, s).stopped);
  EXPECT_TRUE(node(g, s).spawns[0].returned);
}

// Ending the session cancels every agent under it, but not codex:c, which is linked under one of
// its agents. An open wait on the ended session is closed.
TEST(Links, EndedSessionCancelsItsAgentsButNotLinkedSessions) {
  const std::string s = "claude-code:s";
  Graph g = Log()
                .add(at(0), "activity", s + "/a/b", R"({"tool":"x"})")
                .add(at(0), "session.started", "codex:c", "{}", s + "/a")
                .add(at(1), "wait.started", "codex:w", R"({"wait_id":"w","on":"claude-code:s"})")
                .add(at(2), "session.ended", s)
                .fold();
  EXPECT_EQ(node(g, s + "/a").state, State::Canceled);
  EXPECT_EQ(node(g, s + "/a/b").state, State::Canceled);
  EXPECT_EQ(node(g, "codex:c").state, State::Idle);
  EXPECT_FALSE(node(g, "codex:w").waits[0].open);
}

// ---- Blocked nodes -------------------------------------------------------

Node live(const std::string& id, State state, std::vector<reducer::Wait> waits = {},
          std::vector<std::string> children = {}, std::vector<event::TaskStatus> tasks = {}) {
  Node n;
  n.id = id;
  n.state = state;
  n.waits = std::move(waits);
  n.children = std::move(children);
  // Every task gets the same id and text, so only the statuses differ between tests.
  for (auto t : tasks) n.tasks.push_back({"t", "t", std::nullopt, t});
  return n;
}

reducer::Wait wait_on(std::optional<std::string> on, bool open = true) {
  // The wait is open unless told otherwise and is never a spawn wait.
  return reducer::Wait{"w", std::move(on), std::nullopt, open, false, "t", std::nullopt};
}

std::map<std::string, reducer::Blocked> blocked(const std::vector<Node>& list) {
  // The finished set holds views of the map's own keys, so they stay valid for as long as nodes
  // lives, which covers the whole blocked_nodes call.
  reducer::NodeMap nodes;
  std::unordered_set<std::string_view> finished;
  for (const Node& n : list) {
    auto [it, added] = nodes.emplace(n.id, n);
    if (event::is_finished(n.state)) finished.insert(it->first);
  }
  std::map<std::string, reducer::Blocked> out;
  // The results are copied into an ordered map so that tests can index them by id.
  for (auto& [id, b] : reducer::blocked_nodes(nodes, finished)) out.emplace(id, b);
  return out;
}

TEST(Blocked, CountsWhatStandsBeforeANode) {
  using enum event::TaskStatus;
  // A waits twice on B and once on no target, so only B appears, twice, in its blocked on. E waits
  // on "nowhere", which is no node, and is blocked with all counts zero. F is finished, so it
  // counts as not blocked. G waits only on the finished D and is not blocked either.
  auto b = blocked({live("A", State::Working, {wait_on("B"), wait_on("B"), wait_on(std::nullopt)}),
                    live("B", State::Working, {}, {"C", "D"}),
                    live("C", State::Working, {}, {}, {Pending, InProgress, Completed}),
                    live("D", State::Completed, {}, {}, {Pending}),
                    live("E", State::Idle, {wait_on("nowhere")}),
                    live("F", State::Completed, {wait_on("B")}),
                    live("G", State::Working, {wait_on("D")})});
  // Only A and E are blocked.
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b["A"], (reducer::Blocked{{"B", "B"}, 1, 2, 3, false}));
  EXPECT_EQ(b["E"], (reducer::Blocked{{"nowhere"}, 0, 0, 0, false}));
}

TEST(Blocked, WaitsThatLeadBackAreADeadlock) {
  // A and B wait on each other, so both are marked as a cycle, and A counts only the one node it
  // waits on. S/x waits on S, its own parent, which also closes a cycle through the child link.
  auto b = blocked({live("A", State::Working, {wait_on("B")}),
                    live("B", State::InputRequired, {wait_on("A")}),
                    live("S", State::Idle, {}, {"S/x"}),
                    live("S/x", State::Working, {wait_on("S")})});
  EXPECT_TRUE(b["A"].cycle);
  EXPECT_TRUE(b["B"].cycle);
  EXPECT_EQ(b["A"].nodes, 1u);
  EXPECT_TRUE(b["S/x"].cycle);  // an agent waiting on its own session
}

}  // namespace
