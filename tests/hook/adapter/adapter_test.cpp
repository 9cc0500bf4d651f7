/*
 * Checks the table of provider adapters and the JSON path helpers they share. Table tests look
 * each adapter up by name through adapter::for_provider and compare its fixed answers. They then
 * cross-check adapter::adapters() against the rows of agents::all that have a program, so that
 * each such row has exactly one adapter. Path tests run one parsed document through json_at and
 * json_bool_at with paths of one to four segments, pinning down which JSON shapes count as a text
 * or a boolean. A last test checks that Draft::make starts with no parent or trace and that
 * with_parent replaces the parent instead of stacking it.
 */
#include "hook/adapter/adapter.hpp"
#include "hook/adapter/providers.hpp"
#include "hook/adapter/providers_internal.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents.hpp"

namespace {

using std::nullopt;
using std::optional;
using std::string;

// Parses fixture text. Invalid JSON records a failure that names the text, and a default
// json::Value is returned so the test goes on to fail on its own expectations.
json::Value parse(const string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(AdapterTable, ProvidersAndTheirConstantAnswers) {
  // One row per lookup name. The alias "claude" must resolve to the same claude-code adapter, so
  // the provider and the tag are checked apart from the name used for the lookup.
  struct Case {
    const char* name;
    const char* provider;
    const char* tag;
    optional<std::string_view> env_file;
    bool replies, start_if_missing;
  };
  const Case cases[] = {
      {"claude-code", "claude-code", "claude-code@1", "CLAUDE_ENV_FILE", false, false},
      {"claude", "claude-code", "claude-code@1", "CLAUDE_ENV_FILE", false, false},
      {"codex", "codex", "codex@1", nullopt, false, false},
      {"cursor", "cursor", "cursor@1", nullopt, true, true},
  };
  for (const Case& c : cases) {
    const adapter::Adapter* a = adapter::for_provider(c.name);
    // ASSERT stops at the first name with no adapter, because every later line dereferences a.
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->provider(), c.provider) << c.name;
    EXPECT_EQ(a->adapter(), c.tag) << c.name;
    EXPECT_EQ(a->env_file(), c.env_file) << c.name;
    EXPECT_EQ(a->replies_on_stdout(), c.replies) << c.name;
    EXPECT_EQ(a->start_if_missing(), c.start_if_missing) << c.name;
  }
  // Claude Code and Codex never make up a session start.
  for (const char* name : {"claude-code", "codex"}) {
    EXPECT_FALSE(adapter::for_provider(name)->start(parse(R"({"session_id":"s"})"))) << name;
  }
  // Names are exact.
  for (const char* name : {"Cursor", "claude_code", "cursor ", "", "gemini"}) {
    EXPECT_EQ(adapter::for_provider(name), nullptr) << name;
  }
}

// A new agent is a row of the registry and an adapter: neither goes
// without the other.
TEST(AdapterTable, OneAdapterForEachRecordedAgent) {
  // recorded holds the providers of rows with a non-empty program; rows without a program are not
  // expected to have an adapter.
  std::set<std::string_view> recorded, adapted;
  for (const agents::Agent& agent : agents::all)
    if (!agent.program.empty()) recorded.insert(agent.provider);
  for (const adapter::Adapter* a : adapter::adapters()) {
    // insert's second member is false on a repeat, which flags two adapters sharing one provider;
    // the lookup then checks that for_provider returns this same adapter.
    EXPECT_TRUE(adapted.insert(a->provider()).second) << "two adapters for " << a->provider();
    EXPECT_EQ(adapter::for_provider(a->provider()), a) << a->provider();
  }
  EXPECT_EQ(adapted, recorded) << "each recorded agent of agents::all has its adapter, and each "
                                  "adapter its row";
  // The constant recorded_agents must equal the number of programmed rows, so adding a row without
  // updating it also fails here.
  EXPECT_EQ(recorded.size(), agents::recorded_agents);
}

TEST(AdapterJson, TextAtAPath) {
  // One document holds every shape the cases probe: an array of objects, a member named by digits,
  // a number, an empty object, null, an empty string and a four-level nest.
  const json::Value v = parse(
      R"({"a":[{"b":"x"}],"7":"y","n":1,"o":{},"z":null,"e":"","d":{"e":{"f":{"g":"deep"}}}})");
  struct Case {
    std::vector<std::string_view> path;
    optional<string> want;
  };
  // Indices accept a leading '+' but not "-0". An index of 2^64, one past the largest 64-bit
  // value, gives nothing, where wrapping to 0 would have given "x".
  const Case cases[] = {
      {{"a", "0", "b"}, "x"},
      {{"a", "+0", "b"}, "x"},
      {{"a", "1", "b"}, nullopt},   // past the end
      {{"a", "-0", "b"}, nullopt},  // no index
      {{"a", "b"}, nullopt},        // a name on an array
      {{"a", "18446744073709551616", "b"}, nullopt},
      {{"7"}, "y"},  // digits name a member of an object
      {{"d", "e", "f", "g"}, "deep"},
      // Only a non-empty string is a text.
      {{"n"}, nullopt},
      {{"o"}, nullopt},
      {{"z"}, nullopt},
      {{"e"}, nullopt},
      {{"a"}, nullopt},
      {{"missing"}, nullopt},
      {{"7", "x"}, nullopt},  // a string before the path ends
  };
  for (const Case& c : cases) {
    optional<std::string_view> got;
    // json_at takes a braced list, so the runtime path is spread into one call per length; the
    // default branch reads exactly four segments.
    switch (c.path.size()) {
      case 1: got = adapter::json_at(v, {c.path[0]}); break;
      case 2: got = adapter::json_at(v, {c.path[0], c.path[1]}); break;
      case 3: got = adapter::json_at(v, {c.path[0], c.path[1], c.path[2]}); break;
      default: got = adapter::json_at(v, {c.path[0], c.path[1], c.path[2], c.path[3]}); break;
    }
    // The string_view result is copied into a string so it compares with the expected
    // optional<string>; the message gives the first segment and the length to tell rows apart.
    EXPECT_EQ(got ? optional<string>(string(*got)) : nullopt, c.want) << c.path[0] << " " << c.path.size();
  }
  // At a top-level array a name finds nothing, while "0" selects the first element.
  EXPECT_EQ(adapter::json_at(parse(R"(["z"])"), {"first"}), nullopt);
  EXPECT_EQ(adapter::json_at(parse(R"(["z"])"), {"0"}), "z");
}

TEST(AdapterJson, BooleanAtAPath) {
  // Only a real JSON boolean counts. The string "true", an object, the number 1, a path through a
  // boolean, a missing member and a boolean reached by index in a top-level array all give
  // nullopt.
  const json::Value v = parse(R"({"a":{"b":true},"t":"true","f":false,"n":{"b":1}})");
  EXPECT_EQ(adapter::json_bool_at(v, {"a", "b"}), true);
  EXPECT_EQ(adapter::json_bool_at(v, {"f"}), false);
  EXPECT_EQ(adapter::json_bool_at(v, {"t"}), nullopt);
  EXPECT_EQ(adapter::json_bool_at(v, {"a"}), nullopt);
  EXPECT_EQ(adapter::json_bool_at(v, {"n", "b"}), nullopt);
  EXPECT_EQ(adapter::json_bool_at(v, {"f", "b"}), nullopt);
  EXPECT_EQ(adapter::json_bool_at(v, {"missing"}), nullopt);
  EXPECT_EQ(adapter::json_bool_at(parse("[true]"), {"0"}), nullopt);
}

TEST(AdapterDraft, MadeWithoutParentOrTraceAndParentReplaced) {
  // make sets the node and the Status payload and leaves parent and trace empty.
  adapter::Draft d = adapter::Draft::make("codex:s", event::Status{event::State::Idle});
  EXPECT_EQ(d.parent, nullopt);
  EXPECT_EQ(d.trace, nullopt);
  // with_parent is called on an rvalue and its result is assigned back. The second call overwrites
  // the first parent, and node and payload come through both moves unchanged.
  d = std::move(d).with_parent("claude-code:a");
  d = std::move(d).with_parent("claude-code:b");
  EXPECT_EQ(d.parent, "claude-code:b");
  EXPECT_EQ(d.node, "codex:s");
  EXPECT_EQ(d.payload.type_name(), "status");
}

}  // namespace
