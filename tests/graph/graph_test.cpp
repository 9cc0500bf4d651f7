// Writing nodes and reading them back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "graph/graph.hpp"
#include "graph/graph_internal.hpp"
#include "graph/reducer.hpp"
#include "scenario.hpp"

namespace {

using reducer::Node;

/// A node with every optional value present and every flag that can be left
/// out set the other way.
Node full_node() {
  Node n;
  n.id = "codex:t/a";
  n.kind = reducer::NodeKind::Agent;
  n.provider = "codex";
  n.parent = "codex:t";
  n.children = {"codex:t/a/b", "codex:t/a/c"};
  n.state = event::State::InputRequired;
  // The summary holds a quote, a newline, a control byte and non-ASCII letters, so the writer's
  // string escaping and the reader's unescaping are both part of the round trip.
  n.summary = "say \"hi\"\n\x01 ünï";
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
  n.tasks = {{"1", "one", "doing one", event::TaskStatus::InProgress},
             {"2", "two", std::nullopt, event::TaskStatus::Completed}};
  n.spawns = {
      {"c2", event::SpawnKind::Session, "claude", "p", true, false, "title", "codex:x", true, "t1"},
      {"c3", event::SpawnKind::Agent, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
       std::nullopt, false, "t2"}};
  n.waits = {{"w", "codex:x", "r", false, true, "t2", "t3"},
             {"v", std::nullopt, std::nullopt, true, false, "t4", std::nullopt}};
  n.messages = {{"m", reducer::Direction::Received, "codex:u", "m0", "s", "b", "t3"}};
  n.started_at = "t0";
  n.ended_at = "t9";
  n.last_event_at = "t8";
  // The empty key checks that asking keeps an entry whose key has no text.
  n.asking = {{"b", "tb"}, {"", "te"}};
  n.planning = true;
  n.stopped = true;
  n.asked_at = "t7";
  n.background_agents = 2;
  n.headline = "h";
  n.open_tasks = 1;
  n.blocked = reducer::Blocked{{"x", "y"}, 1, 2, 3, true};
  n.stale = true;
  return n;
}

std::string json_of(const Node& n) {
  std::string out;
  n.to_json(out);
  return out;
}

/// The compact JSON of a bare node (the twelve always-written keys) with
/// `extra` spliced in before its closing brace.
std::string bare(std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"p:s","kind":"session","provider":"p","children":[],"state":"idle","tasks":[],)"
      R"("spawns":[],"waits":[],"messages":[],"last_event_at":"t","open_tasks":0,)"
      R"("stale":false{}}})",
      extra);
}

/// A bare node with the value of `key` replaced by `value`, or with the key
/// left out when there is no value.
std::string bare_with(std::string_view key, std::optional<std::string_view> value) {
  std::string json = bare();
  std::size_t at = json.find(fmt::format(R"("{}":)", key));
  // Example for "stale": at points at its opening quote and end at the closing brace. With no
  // value, erasing from at - 1 for end - at + 1 bytes takes the comma before the key and keeps the
  // brace. For "id", at is 1, right after "{", so the erase starts at the key and takes the comma
  // after it.
  std::size_t end = json.find_first_of(",}", at);  // no value of a bare node holds either
  if (value)
    json.replace(at, end - at, fmt::format(R"("{}":{})", key, *value));
  else
    json.erase(at == 1 ? at : at - 1, end - at + 1);
  return json;
}

// ---- Reading nodes ---------------------------------------------------------

TEST(NodeRead, EveryWrittenNodeReadsBackEqual) {
  Node bare_node;
  bare_node.id = "p:s";
  Node unset_flags = full_node();
  // These flags are put back to unset, and the second spawn's run the other way, so each optional
  // flag is read both present and absent.
  unset_flags.background.reset();
  unset_flags.spawns[0].run.reset();
  unset_flags.spawns[1].run = true;
  unset_flags.blocked.reset();
  std::vector<Node> nodes{full_node(), bare_node, unset_flags};
  // Nodes reduced from a random log add shapes that the hand-built nodes above don't cover.
  for (const auto& [id, n] : reducer::reduce_from(nullptr, scenario::random_log(5, 400),
                                                  clock::Time{}, std::chrono::minutes(1))
                                 .nodes)
    nodes.push_back(n);
  for (const Node& n : nodes) {
    auto back = Node::from_json(json_of(n));
    ASSERT_TRUE(back) << back.error();
    // Comparing whole nodes checks every field, and printing the written JSON shows which text
    // failed to read back.
    EXPECT_EQ(*back, n) << json_of(n);
  }
}

TEST(NodeRead, MissingNullAndMalformedKeys) {
  struct Case {
    std::string json;
    bool reads;
  };
  // Null is accepted for the optional parent, blocked and background, and unknown keys are skipped
  // whatever they hold. Null is refused for planning and asking. A repeated id, wrongly typed or
  // negative values, a non-integer open_tasks, a non-object and trailing text each fail.
  const Case cases[] = {
      {bare(), true},
      {bare(R"(,"parent":null,"blocked":null,"background":null)"), true},
      {bare(R"(,"future":[1,{"a":[]}])"), true},
      {bare(R"(,"planning":null)"), false},
      {bare(R"(,"asking":null)"), false},
      {bare(R"(,"id":"p:s")"), false},
      {bare(R"(,"parent":1)"), false},
      {bare(R"(,"background":"true")"), false},
      {bare(R"(,"asking":{"a":1})"), false},
      {bare(R"(,"background_agents":-1)"), false},
      {bare(R"(,"blocked":{"on":[],"starting":0,"nodes":0,"open_tasks":0})"), false},
      {bare_with("kind", R"("Session")"), false},
      {bare_with("children", "null"), false},
      {bare_with("stale", "null"), false},
      {bare_with("stale", std::nullopt), false},
      {bare_with("id", std::nullopt), false},
      {bare_with("open_tasks", "1.5"), false},
      {bare_with("open_tasks", "-1"), false},
      {bare_with("open_tasks", "1e3"), false},
      {bare_with("tasks", R"([{"id":"1","text":"x"}])"), false},
      {bare_with("spawns", R"([{"call_id":"c","kind":"agent","returned":false,)"
                           R"("requested_at":"t"}])"),
       false},
      {"[]", false},
      {bare() + " x", false},
  };
  for (const Case& c : cases) {
    auto n = Node::from_json(c.json);
    EXPECT_EQ(n.has_value(), c.reads) << c.json << (n ? "" : "\n" + n.error());
  }

  // Reading equal to a node with only id, provider and last_event_at set shows that null and
  // unknown keys leave defaults. It also shows that "session" and "idle" read back as the default
  // kind and state.
  auto defaults = Node::from_json(bare(R"(,"parent":null,"future":[1,{"a":[]}])"));
  ASSERT_TRUE(defaults);
  Node want;
  want.id = "p:s";
  want.provider = "p";
  want.last_event_at = "t";
  EXPECT_EQ(*defaults, want);
}

TEST(NodeRead, AskingAndNodeMapsKeepTheLaterOfARepeatedKey) {
  // Inside asking, and among the ids of a node map, a repeated key keeps its later value rather
  // than failing, unlike the repeated "id" field refused above.
  auto n = Node::from_json(bare(R"(,"asking":{"a":"1","b":"2","a":"3"})"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->asking, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

  auto map = reducer::nodes_from_json(
      fmt::format(R"({{"p:s":{},"p:s":{}}})", bare(), bare(R"(,"title":"second")")));
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->begin()->second.title, "second");
  // The map fails as a whole when any one node can't be read; here "p:t" is an empty object,
  // missing every required key.
  EXPECT_FALSE(reducer::nodes_from_json(fmt::format(R"({{"p:s":{},"p:t":{{}}}})", bare())));
}

}  // namespace
