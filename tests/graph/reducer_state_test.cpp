// Reading fold states back.
#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "graph/keyframe.hpp"
#include "graph/reducer.hpp"
#include "scenario.hpp"

namespace {

// ---- Reading a state -------------------------------------------------------

constexpr std::string_view empty_state =
    R"({"nodes":{},"processes":{},"requesters":{},"ended":{},"started":{},"unpaired_runs":null})";

// Writing a default Reducer must give exactly the empty_state text, and that text must also decode
// once packed as a keyframe. The second half folds a generated log and checks that every map read
// back equals the folded one.
TEST(ReadState, TheEmptyStateAndAFoldsStateRoundTrip) {
  reducer::Reducer empty;
  std::string json;
  reducer::write_state(empty, json);
  EXPECT_EQ(json, empty_state);
  // The keyframe path decodes the same text that read_state reads, so both are checked on the
  // empty state.
  ASSERT_TRUE(reducer::decode_state(keyframe::pack_state(json)));

  reducer::Reducer r;
  // The log is only a source of varied events here; what matters is that the fold leaves the maps
  // non-empty.
  for (const event::Envelope& e : scenario::random_log(11, 2000)) r.apply(e);
  // This guards the comparisons below: if the log left neither unpaired runs nor an ended entry,
  // those two checks would only compare empties.
  ASSERT_TRUE(r.unpaired_runs || !r.ended.empty());
  json.clear();
  reducer::write_state(r, json);
  // read_state returns a value that converts to true on success and carries error() text
  // otherwise, which the assertion prints.
  auto back = reducer::read_state(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->nodes, r.nodes);
  EXPECT_EQ(back->processes, r.processes);
  EXPECT_EQ(back->requesters, r.requesters);
  EXPECT_EQ(back->ended, r.ended);
  EXPECT_EQ(back->started, r.started);
  EXPECT_EQ(back->unpaired_runs, r.unpaired_runs);
  // late is not part of the written state, so a state read back always starts with an empty late
  // set.
  EXPECT_TRUE(back->late.empty());
  // The messages each node sent are known again, so a repeat stays dropped.
  ASSERT_FALSE(r.index.sent.empty());
  EXPECT_EQ(back->index.sent, r.index.sent);
}

// Times are written as an object of whole seconds and nanoseconds since the epoch. with_started
// builds a state whose only time is started "s" and which has no unpaired_runs key.
TEST(ReadState, TimesKeepTheirNanosecondsAndMustBeRepresentable) {
  auto with_started = [](std::string_view time) {
    return fmt::format(
        R"({{"nodes":{{}},"processes":{{}},"requesters":{{}},"ended":{{}},"started":{{"s":{}}}}})",
        time);
  };
  // The parsed seconds and nanoseconds must land on the same instant as the ISO text below, with
  // all nine digits of the fraction kept.
  auto r = reducer::read_state(
      with_started(R"({"secs_since_epoch":1748772000,"nanos_since_epoch":123456789})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->started.at("s"), *clock::parse("2025-06-01T10:00:00.123456789Z"));
  // A state without an unpaired_runs key reads with unpaired_runs empty, just as an explicit null
  // does.
  EXPECT_FALSE(r->unpaired_runs);
  // Each of these is refused. Nanoseconds equal to a billion are not below one second. The seconds
  // value is one past 253402300799, which the test later reads as the last second of 9999. The
  // value 2^64-1 and a negative value are also refused, as are a time without nanoseconds and a
  // time given as ISO text.
  for (std::string_view bad : {R"({"secs_since_epoch":1,"nanos_since_epoch":1000000000})",
                               R"({"secs_since_epoch":253402300800,"nanos_since_epoch":0})",
                               R"({"secs_since_epoch":18446744073709551615,"nanos_since_epoch":0})",
                               R"({"secs_since_epoch":-1,"nanos_since_epoch":0})",
                               R"({"secs_since_epoch":1})", R"("2025-06-01T10:00:00Z")"})
    EXPECT_FALSE(reducer::read_state(with_started(bad))) << bad;
  // Past the end of 64-bit nanoseconds (2262), to the last second of 9999.
  auto late = reducer::read_state(
      with_started(R"({"secs_since_epoch":9223372037,"nanos_since_epoch":0})"));
  // 2^63 nanoseconds is about 9223372036.85 seconds, so 9223372037 is the first whole second past
  // it, and it must still read.
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->started.at("s"), *clock::parse("2262-04-11T23:47:17Z"));
  auto last = reducer::read_state(
      with_started(R"({"secs_since_epoch":253402300799,"nanos_since_epoch":999999999})"));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->started.at("s"), *clock::parse("9999-12-31T23:59:59.999999999Z"));
  // Writing the largest accepted time must give back the same seconds and nanoseconds pair, so the
  // upper bound survives a round trip.
  std::string written;
  reducer::write_state(*last, written);
  EXPECT_NE(written.find(R"({"secs_since_epoch":253402300799,"nanos_since_epoch":999999999})"),
            std::string::npos)
      << written;
}

// Table-driven test: each case gives a state text and whether it must read. Each case is checked
// through read_state and also through decode_state of its packed form, so the two paths must agree
// on every case.
TEST(ReadState, MalformedAndInconsistentStatesAreRefused) {
  // Nodes a (session) and a/b (its agent) that agree with each other.
  auto node = [](std::string id, std::string extra, std::string children = "[]",
                 std::string spawns = "[]") {
    // The id fills both the map key and the inner "id". `extra` is spliced in just before the
    // node's closing brace, so a case can add "parent" or a bad field.
    return fmt::format(
        R"("{0}":{{"id":"{0}","kind":"session","provider":"p","children":{2},"state":"idle",)"
        R"("tasks":[],"spawns":{3},"waits":[],"messages":[],"last_event_at":"t","open_tasks":0,)"
        R"("stale":false{1}}})",
        id, extra, children, spawns);
  };
  // A state with the given nodes and maps, and `rest` before its closing brace.
  auto state = [](std::string nodes, std::string rest = "", std::string processes = "{}",
                  std::string requesters = "{}", std::string ended = "{}") {
    // `rest` goes after "started", which lets a case append unpaired_runs, an unknown key or a
    // second "nodes".
    return fmt::format(
        R"({{"nodes":{{{}}},"processes":{},"requesters":{},"ended":{},"started":{{}}{}}})", nodes,
        processes, requesters, ended, rest);
  };
  // This is the smallest time the format allows, used wherever a case needs a time value.
  const std::string zero = R"({"secs_since_epoch":0,"nanos_since_epoch":0})";
  // a lists a/b as its child and b names a as its parent, so ok is a tree that agrees in both
  // directions.
  const std::string a = node("p:a", "", R"(["p:a/b"])");
  const std::string b = node("p:a/b", R"(,"parent":"p:a")");
  const std::string ok = a + "," + b;
  const std::string spawn =
      R"({"call_id":"c","kind":"agent","background":false,"returned":false,"requested_at":"t"})";
  // The first five characters of the entry are the quoted key "p:y". Replacing them with "p:x"
  // leaves a node whose map key differs from its own id.
  std::string misplaced = node("p:y", "");
  misplaced.replace(0, 5, R"("p:x")");
  // reads is true for a state that must be accepted and false for one that must be refused.
  const struct {
    std::string name, json;
    bool reads;
  } cases[] = {
      {"consistent", state(ok), true},
      {"unpaired_runs null", state(ok, R"(,"unpaired_runs":null)"), true},
      {"another key", state(ok, R"(,"later":{"x":[1]})"), true},
      {"unpaired_runs naming nodes", state(ok, R"(,"unpaired_runs":[)" + zero + R"(,"t",["p:a"]])"),
       true},
      {"processes, requesters and ended naming nodes",
       state(ok, "", R"({"1@1":"p:a"})", R"({"c":["p:a","p:a/b"]})",
             R"({"p:a":[)" + zero + R"(,"t",true]})"),
       true},
      {"no started", R"({"nodes":{},"processes":{},"requesters":{},"ended":{}})", false},
      {"no nodes", R"({"processes":{},"requesters":{},"ended":{},"started":{}})", false},
      {"nodes twice", state(ok, R"(,"nodes":{})"), false},
      {"followed by more", state(ok) + " {}", false},
      {"not an object", "[]", false},
      {"a node that does not read", state(node("p:a", R"(,"blocked":{"on":[]})")), false},
      {"processes value not a text", state(ok, "", R"({"1@1":1})"), false},
      {"ended of two", state("", "", "{}", "{}", R"({"s":[)" + zero + R"(,"t"]})"), false},
      {"ended of four", state("", "", "{}", "{}", R"({"s":[)" + zero + R"(,"t",true,1]})"), false},
      {"unpaired_runs not a triple", state("", R"(,"unpaired_runs":[])"), false},
      // Each of these has as many listed children as nodes with a parent.
      {"a child listed twice",
       state(node("p:a", "", R"(["p:a/b","p:a/b"])") + "," + b + "," +
             node("p:c", R"(,"parent":"p:a")")),
       false},
      {"a child that is no node", state(node("p:a", "", R"(["p:a/x"])") + "," + b), false},
      {"a child without a parent",
       state(a + "," + node("p:a/b", "") + "," + node("p:c", R"(,"parent":"p:a")")), false},
      {"a child whose parent is another",
       state(a + "," + node("p:a/b", R"(,"parent":"p:c")") + "," + node("p:c", "")), false},
      {"a parent that does not list it", state(node("p:a", "") + "," + b), false},
      {"a node under another key", state(misplaced), false},
      {"two spawns with one call id", state(node("p:a", "", "[]", "[" + spawn + "," + spawn + "]")),
       false},
      {"processes naming a missing node", state(ok, "", R"({"1@1":"p:z"})"), false},
      {"requesters naming a missing node", state(ok, "", "{}", R"({"c":["p:a","p:z"]})"), false},
      {"unpaired_runs naming a missing node",
       state(ok, R"(,"unpaired_runs":[)" + zero + R"(,"t",["p:z"]])"), false},
  };
  // On a mismatch the message names the case and adds read_state's error text when there is one.
  for (const auto& c : cases) {
    auto r = reducer::read_state(c.json);
    EXPECT_EQ(r.has_value(), c.reads) << c.name << (r ? "" : ": " + r.error());
    EXPECT_EQ(reducer::decode_state(keyframe::pack_state(c.json)).has_value(), c.reads) << c.name;
  }
}

// Reading a state rebuilds the lookup index from each node's spawns, waits and messages. The state
// below has three spawns (agent c, background session d, titled session e), three waits and one
// sent and one received message.
TEST(ReadState, TheIndexIsRebuiltFromSpawnsAndWaits) {
  const std::string state =
      R"({"nodes":{"p:a":{"id":"p:a","kind":"session","provider":"p","children":[],)"
      R"("state":"working","tasks":[],)"
      R"("spawns":[{"call_id":"c","kind":"agent","background":false,"returned":false,)"
      R"("requested_at":"t1"},)"
      R"({"call_id":"d","kind":"session","background":true,"returned":false,"requested_at":"t2"},)"
      R"({"call_id":"e","kind":"session","background":false,"title":"T","returned":false,)"
      R"("requested_at":"t3"}],)"
      R"("waits":[{"wait_id":"x","on":"p:b","open":true,"spawn":false,"started_at":"t0"},)"
      R"({"wait_id":"c","open":false,"spawn":true,"started_at":"t1"},)"
      R"({"wait_id":"c","on":"p:b","open":true,"spawn":true,"started_at":"t1"}],)"
      R"("messages":[{"message_id":"m1","direction":"sent","peer":"p:b","ts":"t"},)"
      R"({"message_id":"m2","direction":"received","peer":"p:b","ts":"t"}],)"
      R"("last_event_at":"t","open_tasks":0,"stale":false}},)"
      R"("processes":{},"requesters":{},"ended":{},"started":{}})";
  // The node is "working" and has spawns that are not returned, and the index is built from
  // exactly that.
  auto r = reducer::read_state(state);
  ASSERT_TRUE(r) << r.error();
  const reducer::Index& ix = r->index;
  // The first of two spawn waits named after a call is the call's wait.
  EXPECT_EQ(ix.call("p:a", "c"), (reducer::Call{0, 1}));
  // Spawn d has no wait named "d", so its call has a spawn position but no wait.
  EXPECT_EQ(ix.call("p:a", "d"), (reducer::Call{1, std::nullopt}));
  // Open: foreground, untitled and not returned.
  EXPECT_EQ(ix.open.at("p:a"), (std::set<std::size_t>{0}));
  // Pending requests are keyed by node and request class. Spawn c, of kind agent, goes under
  // Agent, and spawn d, a background session, goes under BackgroundSession. Spawn e is titled, so
  // it appears in titled instead of pending.
  EXPECT_EQ(ix.pending.at({"p:a", reducer::RequestClass::Agent}), (reducer::Requests{{"t1", "p:a", "c"}}));
  EXPECT_EQ(ix.pending.at({"p:a", reducer::RequestClass::BackgroundSession}), (reducer::Requests{{"t2", "p:a", "d"}}));
  EXPECT_EQ(ix.titled.at("T"), (reducer::Requests{{"t3", "p:a", "e"}}));
  // Only open waits are indexed. Wait 0 ("x") and wait 2 ("c") are open, while wait 1 is closed
  // and left out, even though it is the call's own wait.
  EXPECT_EQ(ix.waits.at("p:a").at("x"), (std::set<std::size_t>{0}));
  EXPECT_EQ(ix.waits.at("p:a").at("c"), (std::set<std::size_t>{2}));
  // targets maps a waited-on node to each (waiting node, wait position) pair. Wait 1 has no "on"
  // and is closed, so only positions 0 and 2 appear.
  EXPECT_EQ(ix.targets.at("p:b"),
            (std::set<std::pair<std::string, std::size_t>>{{"p:a", 0}, {"p:a", 2}}));
  // Only the messages a node sent count as sent by it.
  EXPECT_EQ(ix.sent, (reducer::GrowingTextMap<reducer::GrowingTextSet>{{"p:a", {"m1"}}}));
}

}  // namespace
