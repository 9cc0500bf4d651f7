// Spawn requests, waits, links between sessions and blocked nodes, as whole
// logs: each scenario is a table of events folded at a few points, and each
// point is checked as the text tree and as the nodes' JSON.
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "graph/reducer.hpp"
#include "graph/reducer_internal.hpp"
#include "graph/render.hpp"
#include "scenario.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/sanitizers.hpp"

namespace reducer {
// Readable failures for blocked records.
void PrintTo(const Blocked& b, std::ostream* out) {
  *out << fmt::format("{{on [{}], starting {}, nodes {}, open_tasks {}, cycle {}}}",
                      fmt::join(b.on, ", "), b.starting, b.nodes, b.open_tasks, b.cycle);
}
}  // namespace reducer

namespace {

using event::State;
using reducer::Graph;
using reducer::Node;

using testsupport::at;
const clock::Time& base = testsupport::test_day;

/// One row of a scenario's log. Ids follow the rows' order unless one is given.
struct Ev {
  double at;
  std::string type, node, data = "{}";
  std::string parent = "";
  std::string id = "";
};

/// The log after its first `events` rows, folded at `now`: the tree it draws
/// and what its nodes' JSON must hold (see expect_subset).
struct Stage {
  std::size_t events;
  double now;
  std::string tree;
  std::string json;
};

struct Scenario {
  std::string name;
  std::vector<Ev> log;
  std::vector<Stage> stages;
};

std::vector<event::Envelope> envelopes(const std::vector<Ev>& rows, std::size_t count) {
  std::vector<event::Envelope> out;
  for (std::size_t i = 0; i < count; ++i) {
    const Ev& r = rows.at(i);
    out.push_back(testsupport::envelope(
        r.id.empty() ? fmt::format("01JX{:022d}", i + 1) : r.id, at(r.at), r.type, r.node,
        testsupport::parsed(r.data),
        r.parent.empty() ? std::nullopt : std::optional<std::string>(r.parent)));
  }
  return out;
}

/// `text` with every JSON string "@S" (S seconds) replaced by at(S).
std::string with_times(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("\"@", i);
    if (open == std::string::npos) break;
    std::size_t close = text.find('"', open + 1);
    out += text.substr(i, open - i);
    out += fmt::format("\"{}\"", at(std::stod(text.substr(open + 2, close - open - 2))));
    i = close + 1;
  }
  out += text.substr(i);
  return out;
}

/// Checks that `actual` holds `expected`: objects key by key (a null in
/// `expected` means the key must be absent), arrays element by element with
/// the same length, other values equal.
void expect_subset(const json::Value& expected, const json::Value& actual, const std::string& where) {
  if (expected.is_object()) {
    if (!actual.is_object()) {
      ADD_FAILURE() << where << ": expected an object, got " << actual.dump();
      return;
    }
    for (const auto& [key, value] : expected.items()) {
      const std::string here = where + "." + key;
      if (value.is_null()) {
        EXPECT_FALSE(actual.contains(key)) << here << " should be absent, is " << actual[key].dump();
      } else if (!actual.contains(key)) {
        ADD_FAILURE() << here << " is missing";
      } else {
        expect_subset(value, actual[key], here);
      }
    }
  } else if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      ADD_FAILURE() << where << ": expected " << expected.dump() << ", got " << actual.dump();
      return;
    }
    for (std::size_t i = 0; i < expected.size(); ++i)
      expect_subset(expected[i], actual[i], fmt::format("{}[{}]", where, i));
  } else {
    EXPECT_EQ(expected, actual) << where;
  }
}

/// The JSON object of the graph's nodes, as the snapshot document writes it.
json::Value nodes_json(const Graph& g) {
  std::string text;
  reducer::nodes_to_json_pretty(g.nodes, text, 1);
  auto parsed = json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "unreadable nodes JSON";
    return json::Value::object();
  }
  return *parsed;
}

std::string tree_of(const Graph& g) { return render::tree(g, g.roots); }

// ---- The scenarios ---------------------------------------------------------

const std::string S1 = "claude-code:s1", A1 = "claude-code:s1/a1";

const Scenario request_agent_end_return{
    "a request, its agent, its end and return",
    {
        {0, "session.started", S1, R"({"cwd":"/w/app"})"},
        {1, "spawn.requested", S1,
         R"({"call_id":"c1","agent_type":"Explore","purpose":"Find the bug"})"},
        {2, "agent.spawned", A1, R"({"agent_type":"Explore","call_id":"c1"})"},
        {3, "tasks.updated", A1,
         R"({"items":[{"id":"1","text":"Read logs","status":"in_progress"}]})"},
        {5, "agent.finished", A1, R"({"summary":"Found it"})"},
        {6, "spawn.returned", S1, R"({"call_id":"c1","child":"claude-code:s1/a1"})"},
    },
    {
        {2, 10,
         "claude-code:s1  app  [idle]  1 starting\n",
         R"({"claude-code:s1": {
               "waits": [{"wait_id": "c1", "on": null, "reason": "Find the bug", "open": true,
                          "spawn": true, "started_at": "@1"}],
               "spawns": [{"call_id": "c1", "child": null, "returned": false}],
               "blocked": {"on": [], "starting": 1, "nodes": 0, "open_tasks": 0,
                           "cycle": false}}})"},
        {4, 10,
         "claude-code:s1  app  [idle]  waiting on 1 node (1 open task)\n"
         "└─ Explore a1  [working]  Find the bug  Read logs  tasks 0/1\n",
         R"({"claude-code:s1": {
               "waits": [{"on": "claude-code:s1/a1", "open": true}],
               "spawns": [{"child": "claude-code:s1/a1", "returned": false}],
               "blocked": {"on": ["claude-code:s1/a1"], "starting": 0, "nodes": 1,
                           "open_tasks": 1, "cycle": false}},
             "claude-code:s1/a1": {"parent": "claude-code:s1", "spawned_by": "c1",
                                   "requested_by": "claude-code:s1", "purpose": "Find the bug",
                                   "background": false, "link": null}})"},
        // The agent's end leaves its request's wait open (only the return
        // ends it), but a wait on a finished node blocks nothing.
        {5, 10,
         "claude-code:s1  app  [idle]\n"
         "└─ Explore a1  [completed]  Find the bug  Found it  tasks 0/1\n",
         R"({"claude-code:s1": {"waits": [{"open": true, "ended_at": null}],
                                "spawns": [{"returned": false}], "blocked": null},
             "claude-code:s1/a1": {"state": "completed", "ended_at": "@5"}})"},
        {6, 10,
         "claude-code:s1  app  [idle]\n"
         "└─ Explore a1  [completed]  Find the bug  Found it  tasks 0/1\n",
         R"({"claude-code:s1": {"waits": [{"open": false, "ended_at": "@6"}],
                                "spawns": [{"child": "claude-code:s1/a1", "returned": true}],
                                "blocked": null}})"},
    }};

const Scenario waiting_on_each_other{
    "two sessions waiting on each other",
    {
        {0, "session.started", "codex:A", R"({"title":"api"})"},
        {0, "session.started", "codex:B", R"({"title":"web"})"},
        {1, "wait.started", "codex:A", R"({"wait_id":"w1","on":"codex:B","reason":"schema"})"},
        {2, "wait.started", "codex:B", R"({"wait_id":"w2","on":"codex:A"})"},
        {2.5, "tasks.updated", "codex:B/x",
         R"({"items":[{"id":"1","text":"a","status":"pending"},
                      {"id":"2","text":"b","status":"completed"}]})"},
        {3, "wait.started", "codex:C", R"({"wait_id":"w3","on":"codex:A"})"},
        {5, "wait.ended", "codex:B", R"({"wait_id":"w2"})"},
    },
    {
        // A's walk stops when it comes back to A, so A's count leaves out
        // nothing but itself; C stands behind all three.
        {6, 10,
         "codex:C  [idle]  waiting on 3 nodes (1 open task)\n"
         "codex:B  web  [idle]  DEADLOCK, waiting on 1 node (0 open tasks)\n"
         "└─ agent x  [working]  1 task pending  tasks 1/2\n"
         "codex:A  api  [idle]  DEADLOCK, waiting on 2 nodes (1 open task)\n",
         R"({"codex:A": {"blocked": {"on": ["codex:B"], "starting": 0, "nodes": 2,
                                     "open_tasks": 1, "cycle": true}},
             "codex:B": {"blocked": {"on": ["codex:A"], "starting": 0, "nodes": 1,
                                     "open_tasks": 0, "cycle": true}},
             "codex:C": {"blocked": {"on": ["codex:A"], "starting": 0, "nodes": 3,
                                     "open_tasks": 1, "cycle": false}}})"},
        {7, 10,
         "codex:B  web  [idle]\n"
         "└─ agent x  [working]  1 task pending  tasks 1/2\n"
         "codex:C  [idle]  waiting on 3 nodes (1 open task)\n"
         "codex:A  api  [idle]  waiting on 2 nodes (1 open task)\n",
         R"({"codex:A": {"blocked": {"cycle": false}},
             "codex:B": {"waits": [{"wait_id": "w2", "open": false, "ended_at": "@5"}],
                         "blocked": null}})"},
    }};

const Scenario child_not_there_yet{
    "a foreground request whose child hasn't appeared",
    {
        {0, "session.started", "claude-code:p"},
        {1, "activity", "claude-code:p/a", R"({"tool":"Bash"})"},
        {2, "spawn.requested", "claude-code:p/a",
         R"({"call_id":"k1","kind":"session","agent_type":"codex","purpose":"Review the patch"})"},
        {3, "spawn.requested", "claude-code:p/a", R"({"call_id":"k2","purpose":"Write tests"})"},
        {4, "activity", "claude-code:p/b", R"({"tool":"Read"})"},
        {5, "agent.spawned", "claude-code:p/a/t1"},
        {6, "session.started", "codex:rv", R"({"cwd":"/w/app"})", "claude-code:p"},
    },
    {
        // An hour on, b has gone quiet and looks stale; a waits for what it
        // asked for, so it doesn't.
        {5, 4000,
         "claude-code:p  [idle]\n"
         "├─ agent a  [working]  2 starting\n"
         "└─ agent b  [working] (stale?)\n",
         R"({"claude-code:p/a": {"stale": false,
                                 "blocked": {"on": [], "starting": 2, "nodes": 0,
                                             "open_tasks": 0, "cycle": false}},
             "claude-code:p/b": {"stale": true, "blocked": null}})"},
        // The untyped subagent takes the agent request; the codex session
        // that starts under the same root takes the session request.
        {7, 4000,
         "claude-code:p  [idle]\n"
         "├─ agent a  [working]  waiting on 2 nodes (0 open tasks), agent t1 looks stuck\n"
         "│  ├─ agent t1  [working] (stale?)  Write tests\n"
         "│  └─ codex:rv  app  [idle]  Review the patch\n"
         "└─ agent b  [working] (stale?)\n",
         R"({"claude-code:p/a": {"waits": [{"wait_id": "k1", "on": "codex:rv"},
                                           {"wait_id": "k2", "on": "claude-code:p/a/t1"}],
                                 "blocked": {"on": ["codex:rv", "claude-code:p/a/t1"],
                                             "starting": 0, "nodes": 2}},
             "claude-code:p/a/t1": {"spawned_by": "k2", "requested_by": "claude-code:p/a",
                                    "purpose": "Write tests", "agent_type": null},
             "codex:rv": {"parent": "claude-code:p/a", "spawned_by": "k1",
                          "requested_by": "claude-code:p/a", "link": "env",
                          "agent_type": "codex", "background": false}})"},
    }};

const Scenario how_sessions_start{
    "sessions started from a shell command, from run and from a process ancestor",
    {
        {0, "session.started", "claude-code:m", R"({"cwd":"/w/app","process":"4000@1"})"},
        {2, "spawn.requested", "claude-code:m",
         R"({"call_id":"b1","kind":"session","agent_type":"codex","purpose":"codex exec review"})"},
        {3, "session.started", "codex:x1", R"({"cwd":"/w/app"})", "claude-code:m"},
        {4, "spawn.requested", "claude-code:m",
         R"({"call_id":"b2","kind":"session","run":true,"purpose":"make test"})"},
        {5, "session.started", "run:r1", R"({"title":"make","cwd":"/w/app","link_method":"env"})",
         "claude-code:m"},
        {6, "session.started", "run:r2", R"({"title":"pytest","link_method":"run"})", "run:r1"},
        {7, "session.started", "codex:x2", R"({"cwd":"/w/lib","ancestors":["5000@2","4000@1"]})"},
        // Its only known ancestor is its own descendant's process: no link.
        {8, "session.started", "codex:x3", R"({"process":"6000@3"})"},
        {9, "session.started", "codex:x4", R"({"process":"7000@4"})", "codex:x3"},
        {9, "session.started", "codex:x3", R"({"ancestors":["7000@4"],"process":"6000@3"})"},
    },
    {
        {10, 12,
         "codex:x3  [idle]\n"
         "└─ codex:x4  [idle]\n"
         "claude-code:m  app  [idle]  waiting on 3 nodes (0 open tasks)\n"
         "├─ codex:x1  app  [idle]  codex exec review\n"
         "├─ run:r1  app: make  [idle]  make test\n"
         "│  └─ run:r2  pytest  [idle]\n"
         "└─ codex:x2  lib  [idle]\n",
         R"({"claude-code:m": {"process": "4000@1",
                               "blocked": {"on": ["codex:x1", "run:r1"], "nodes": 3}},
             "codex:x1": {"parent": "claude-code:m", "link": "env", "spawned_by": "b1",
                          "requested_by": "claude-code:m"},
             "run:r1": {"parent": "claude-code:m", "link": "env", "spawned_by": "b2",
                        "requested_by": "claude-code:m"},
             "run:r2": {"parent": "run:r1", "link": "run", "spawned_by": null},
             "codex:x2": {"parent": "claude-code:m", "link": "process", "spawned_by": null},
             "codex:x3": {"parent": null, "link": null},
             "codex:x4": {"parent": "codex:x3", "link": "env"}})"},
    }};

const Scenario starts_before_requests{
    "starts folded before their requests because of id order",
    {
        {0, "session.started", "claude-code:q"},
        // Same instant as the request below, smaller ids: folded first.
        {10, "session.started", "codex:e1", "{}", "claude-code:q", "01A0"},
        {10, "session.started", "codex:e2", "{}", "claude-code:q", "01A1"},
        {10, "session.started", "codex:o1", "{}", "claude-code:z", "01A2"},
        {10, "spawn.requested", "claude-code:q/a",
         R"({"call_id":"g1","kind":"session","agent_type":"codex"})", "", "01B0"},
    },
    {
        {4, 20,
         "claude-code:z  [idle]\n"
         "└─ codex:o1  [idle]\n"
         "claude-code:q  [idle]\n"
         "├─ codex:e1  [idle]\n"
         "└─ codex:e2  [idle]\n",
         R"({"codex:e1": {"parent": "claude-code:q", "spawned_by": null}})"},
        // The request pairs the first session of its root that started in
        // its instant; the second finds no request left and the one under
        // another root is not its to take.
        {5, 20,
         "claude-code:z  [idle]\n"
         "└─ codex:o1  [idle]\n"
         "claude-code:q  [idle]\n"
         "├─ codex:e2  [idle]\n"
         "└─ agent a  [working]  waiting on 1 node (0 open tasks)\n"
         "   └─ codex:e1  [idle]\n",
         R"({"codex:e1": {"parent": "claude-code:q/a", "spawned_by": "g1",
                          "requested_by": "claude-code:q/a", "link": "env"},
             "codex:e2": {"parent": "claude-code:q", "spawned_by": null},
             "codex:o1": {"parent": "claude-code:z", "spawned_by": null},
             "claude-code:q/a": {"spawns": [{"child": "codex:e1"}],
                                 "waits": [{"on": "codex:e1", "open": true}]}})"},
    }};

const std::string bg_session = R"("kind":"session","background":true)";

const Scenario pairing_windows{
    "the 600 s and 60 s windows at their edges",
    {
        {0, "spawn.requested", "claude-code:w/a", R"({"call_id":"bg",)" + bg_session + "}"},
        {0, "spawn.requested", "claude-code:v/a", R"({"call_id":"bg",)" + bg_session + "}"},
        {600, "session.started", "codex:late", "{}", "claude-code:w"},
        {600.001, "session.started", "codex:later", "{}", "claude-code:v"},
        // Made more than 60 s before the start, r61 ranks after r60.
        {939.999, "spawn.requested", "claude-code:u/a", R"({"call_id":"r61",)" + bg_session + "}"},
        {940, "spawn.requested", "claude-code:u/a", R"({"call_id":"r60",)" + bg_session + "}"},
        // Both within 60 s: the older one wins.
        {940, "spawn.requested", "claude-code:t/a", R"({"call_id":"s60",)" + bg_session + "}"},
        {940.001, "spawn.requested", "claude-code:t/a", R"({"call_id":"s59",)" + bg_session + "}"},
        {1000, "session.started", "codex:pick", "{}", "claude-code:u"},
        {1000, "session.started", "codex:pick2", "{}", "claude-code:t"},
    },
    {
        {10, 1010,
         "claude-code:t  [idle]\n"
         "└─ agent a  [working]\n"
         "   └─ codex:pick2  [idle]\n"
         "claude-code:u  [idle]\n"
         "└─ agent a  [working]\n"
         "   └─ codex:pick  [idle]\n"
         "claude-code:v  [idle]\n"
         "├─ agent a  [working]\n"
         "└─ codex:later  [idle]\n"
         "claude-code:w  [idle]\n"
         "└─ agent a  [working]\n"
         "   └─ codex:late  [idle]\n",
         R"({"codex:late": {"parent": "claude-code:w/a", "spawned_by": "bg", "background": true},
             "codex:later": {"parent": "claude-code:v", "spawned_by": null},
             "codex:pick": {"spawned_by": "r60"},
             "codex:pick2": {"spawned_by": "s60"},
             "claude-code:w/a": {"waits": [], "blocked": null}})"},
    }};

// A turn's end closes the requests that are still open: foreground agents
// end with it; a session it asked for keeps its own life; a background
// request is not open, so it is left as it was and its agent runs on.
const Scenario turn_end_closes_spawns{
    "a turn's end closes its open requests",
    {
        {0, "session.started", "claude-code:s"},
        {1, "spawn.requested", "claude-code:s", R"({"call_id":"c1"})"},
        {1, "spawn.requested", "claude-code:s", R"({"call_id":"c2","background":true})"},
        {1, "spawn.requested", "claude-code:s", R"({"call_id":"c3","kind":"session"})"},
        {2, "agent.spawned", "claude-code:s/f", R"({"call_id":"c1"})"},
        {2, "agent.spawned", "claude-code:s/g", R"({"call_id":"c2"})"},
        {3, "session.started", "codex:k", "{}", "claude-code:s"},
        {4, "status", "claude-code:s", R"({"state":"idle"})"},
    },
    {
        {8, 10,
         "claude-code:s  [idle]\n"
         "├─ agent f  [completed]\n"
         "├─ agent g  [working]\n"
         "└─ codex:k  [idle]\n",
         R"({"claude-code:s": {
               "spawns": [{"call_id": "c1", "returned": true}, {"call_id": "c2", "returned": false},
                          {"call_id": "c3", "child": "codex:k", "returned": true}],
               "waits": [{"wait_id": "c1", "open": false, "ended_at": "@4"},
                         {"wait_id": "c3", "open": false, "ended_at": "@4"}],
               "blocked": null},
             "claude-code:s/f": {"state": "completed", "ended_at": "@4"},
             "claude-code:s/g": {"state": "working", "background": true, "ended_at": null},
             "codex:k": {"state": "idle", "spawned_by": "c3"}})"},
    }};

// A child has one request at a time: a request that takes another's child
// sends that request back to waiting for one, and a child pushed out of its
// request looks for another.
const Scenario claimed_again{
    "a child claimed by another request",
    {
        {0, "session.started", "claude-code:s"},
        {1, "spawn.requested", "claude-code:s", R"({"call_id":"c1"})"},
        {1, "spawn.requested", "claude-code:s", R"({"call_id":"c9"})"},
        {2, "agent.spawned", "claude-code:s/x", R"({"call_id":"c1"})"},
        {3, "spawn.requested", "claude-code:s/b", R"({"call_id":"c2"})"},
        {4, "spawn.returned", "claude-code:s/b", R"({"call_id":"c2","child":"claude-code:s/x"})"},
        {5, "agent.spawned", "claude-code:s/y", R"({"call_id":"c9"})"},
        {6, "agent.spawned", "claude-code:s/z", R"({"call_id":"c9"})"},
    },
    {
        {4, 10,
         "claude-code:s  [idle]  waiting on 1 node (0 open tasks), 1 starting\n"
         "└─ agent x  [working]\n",
         R"({"claude-code:s": {"spawns": [{"call_id": "c1", "child": "claude-code:s/x"},
                                          {"call_id": "c9", "child": null}]}})"},
        {6, 10,
         "claude-code:s  [idle]  2 starting\n"
         "└─ agent b  [working]\n"
         "   └─ agent x  [working]\n",
         R"({"claude-code:s": {"spawns": [{"call_id": "c1", "child": null},
                                          {"call_id": "c9", "child": null}],
                               "waits": [{"wait_id": "c1", "on": null, "open": true},
                                         {"wait_id": "c9", "on": null, "open": true}],
                               "blocked": {"on": [], "starting": 2}},
             "claude-code:s/x": {"parent": "claude-code:s/b", "spawned_by": "c2",
                                 "requested_by": "claude-code:s/b"}})"},
        // y takes c9; z then takes c9 from it, and y, pushed out, takes the
        // request left waiting, c1.
        {8, 10,
         "claude-code:s  [idle]  waiting on 2 nodes (0 open tasks)\n"
         "├─ agent b  [working]\n"
         "│  └─ agent x  [working]\n"
         "├─ agent y  [working]\n"
         "└─ agent z  [working]\n",
         R"({"claude-code:s": {"spawns": [{"call_id": "c1", "child": "claude-code:s/y"},
                                          {"call_id": "c9", "child": "claude-code:s/z"}],
                               "waits": [{"on": "claude-code:s/y"}, {"on": "claude-code:s/z"}]},
             "claude-code:s/y": {"spawned_by": "c1", "requested_by": "claude-code:s"},
             "claude-code:s/z": {"spawned_by": "c9", "requested_by": "claude-code:s"}})"},
    }};

// A returned background session request still waits for its session; a
// returned foreground request takes no agent of its own accord, but takes
// the one its return names.
const Scenario after_the_return{
    "requests after they return",
    {
        {0, "session.started", "claude-code:s", R"({"cwd":"/w/app"})"},
        {1, "spawn.requested", "claude-code:s",
         R"({"call_id":"bg","kind":"session","background":true,"purpose":"Run the linter"})"},
        {1, "spawn.requested", "claude-code:s", R"({"call_id":"fg","purpose":"Look around"})"},
        {2, "spawn.returned", "claude-code:s", R"({"call_id":"bg"})"},
        {2, "spawn.returned", "claude-code:s", R"({"call_id":"fg"})"},
        {3, "agent.spawned", "claude-code:s/x"},
        {4, "session.started", "codex:l", "{}", "claude-code:s"},
        {5, "spawn.returned", "claude-code:s", R"({"call_id":"fg","child":"claude-code:s/x"})"},
    },
    {
        {6, 10,
         "claude-code:s  app  [idle]\n"
         "└─ agent x  [working]\n",
         R"({"claude-code:s": {"waits": [{"wait_id": "fg", "open": false, "ended_at": "@2"}],
                               "blocked": null},
             "claude-code:s/x": {"spawned_by": null}})"},
        {8, 10,
         "claude-code:s  app  [idle]\n"
         "├─ agent x  [working]  Look around\n"
         "└─ codex:l  [idle]  Run the linter\n",
         R"({"claude-code:s": {"spawns": [{"call_id": "bg", "child": "codex:l", "returned": true},
                                          {"call_id": "fg", "child": "claude-code:s/x",
                                           "returned": true}],
                               "blocked": null},
             "claude-code:s/x": {"spawned_by": "fg", "purpose": "Look around"},
             "codex:l": {"parent": "claude-code:s", "spawned_by": "bg", "background": true,
                         "link": "env"}})"},
    }};

// A titled request is answered by a top-level session of that title that
// started no earlier, never by the session that asked.
const Scenario titled_requests{
    "titled requests",
    {
        {6.5, "session.started", "codex:early", R"({"title":"Fix login"})"},
        {7, "session.started", "claude-code:t", R"({"title":"Fix login"})"},
        {7, "spawn.requested", "claude-code:t/a",
         R"({"call_id":"ti","kind":"session","background":true,"title":"Fix login"})"},
        {8, "status", "claude-code:t", R"({"state":"working","title":"Fix login"})"},
        {8.5, "status", "codex:early", R"({"state":"working","title":"Fix login"})"},
        {9, "session.started", "codex:u", R"({"title":"Fix login"})"},
    },
    {
        {5, 10,
         "codex:early  Fix login  [working]\n"
         "claude-code:t  Fix login  [working]\n"
         "└─ agent a  [working]\n",
         R"({"claude-code:t": {"spawned_by": null, "link": null},
             "codex:early": {"spawned_by": null, "link": null}})"},
        {6, 10,
         "codex:early  Fix login  [working]\n"
         "claude-code:t  Fix login  [working]\n"
         "└─ agent a  [working]\n"
         "   └─ codex:u  Fix login  [idle]\n",
         R"({"codex:early": {"parent": null, "spawned_by": null, "link": null},
             "codex:u": {"parent": "claude-code:t/a", "spawned_by": "ti",
                         "requested_by": "claude-code:t/a", "link": "suggested",
                         "background": true},
             "claude-code:t/a": {"spawns": [{"call_id": "ti", "child": "codex:u"}]}})"},
    }};

// A stopped turn's end cancels the agents it asked for; the next turn's end
// completes them again.
const Scenario stopped_then_ended{
    "a stopped turn, then one that ends",
    {
        {0, "spawn.requested", "claude-code:v", R"({"call_id":"c1"})"},
        {0.5, "agent.spawned", "claude-code:v/a", R"({"call_id":"c1"})"},
        {1, "activity", "claude-code:v", R"({"tool":"Turn stopped"})"},
        {2, "status", "claude-code:v", R"({"state":"idle"})"},
        {3, "spawn.requested", "claude-code:v", R"({"call_id":"c2"})"},
        {3.5, "agent.spawned", "claude-code:v/b", R"({"call_id":"c2"})"},
        {4, "status", "claude-code:v", R"({"state":"idle"})"},
    },
    {
        {6, 10,
         "claude-code:v  [idle]  waiting on 1 node (0 open tasks)\n"
         "├─ agent a  [canceled]\n"
         "└─ agent b  [working]\n",
         R"({"claude-code:v": {"stopped": null},
             "claude-code:v/a": {"state": "canceled", "ended_at": "@2"}})"},
        {7, 10,
         "claude-code:v  [idle]\n"
         "├─ agent a  [canceled]\n"
         "└─ agent b  [completed]\n",
         R"({"claude-code:v/b": {"state": "completed", "ended_at": "@4"}})"},
    }};

const std::vector<const Scenario*> scenarios = {
    &request_agent_end_return, &waiting_on_each_other, &child_not_there_yet, &how_sessions_start,
    &starts_before_requests,   &pairing_windows,       &turn_end_closes_spawns,
    &claimed_again,           &after_the_return,      &titled_requests,
    &stopped_then_ended};

TEST(LinkScenarios, TreeAndJsonAtEachStage) {
  for (const Scenario* s : scenarios) {
    for (const Stage& stage : s->stages) {
      SCOPED_TRACE(fmt::format("{}, after {} events", s->name, stage.events));
      Graph g = reducer::reduce_from(nullptr, envelopes(s->log, stage.events),
                                     *clock::parse(at(stage.now)), std::chrono::minutes(30));
      EXPECT_EQ(tree_of(g), stage.tree);
      auto expected = json::parse(with_times(stage.json));
      ASSERT_TRUE(expected) << stage.json;
      expect_subset(*expected, nodes_json(g), "nodes");
    }
  }
}

// The same logs written to a data folder and read by the program itself.
TEST(LinkScenarios, TheProgramShowsTheSameTreeAndSnapshot) {
  for (const Scenario* s : scenarios) {
    const Stage& last = s->stages.back();
    SCOPED_TRACE(s->name);
    testsupport::TempDir home;
    std::filesystem::create_directories(home / "events");
    // One log per root session, as the hooks write them.
    std::map<std::string, std::string> logs;
    for (const event::Envelope& e : envelopes(s->log, last.events)) {
      std::string root(reducer::root_of(e.node));
      std::size_t colon = root.find(':');
      logs[paths::file_key(root.substr(0, colon), root.substr(colon + 1))] += e.to_json() + "\n";
    }
    for (const auto& [key, text] : logs) testsupport::write_file(home / ("events/" + key + ".jsonl"), text);
    std::map<std::string, std::string> env = {{"KESTRUNE_HOME", home.path().string()},
                                              {"KESTRUNE_NOW", at(last.now)}};

    auto tree = testsupport::run({"tree", "--all"}, "", env);
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.out, last.tree);

    auto snapshot = testsupport::run({"snapshot", "--json"}, "", env);
    EXPECT_EQ(snapshot.status, 0) << snapshot.err;
    Graph g = reducer::reduce_from(nullptr, envelopes(s->log, last.events),
                                   *clock::parse(at(last.now)), std::chrono::minutes(30));
    std::string document = "{\n  \"nodes\": ";
    reducer::nodes_to_json_pretty(g.nodes, document, 1);
    document += ",\n  \"roots\": ";
    reducer::strings_to_json_pretty(g.roots, document, 1);
    document += "\n}\n";
    EXPECT_EQ(snapshot.out, document);
    auto parsed = json::parse(snapshot.out);
    ASSERT_TRUE(parsed);
    expect_subset(*json::parse(with_times(last.json)), (*parsed)["nodes"], "nodes");
  }
}

// ---- The index against the nodes ------------------------------------------

/// Where one spawn of the table stands after it was requested and then, when
/// the row says so, returned and given a child.
struct Filing {
  std::string request;  // the spawn.requested data
  bool returned, child;
  bool open;
  int pending;  // its class, or -1 when it isn't pending
  bool titled;
};

TEST(SpawnIndex, EachRequestIsFiledAsItsFieldsSay) {
  const std::string agent = R"("kind":"agent")", session = R"("kind":"session")";
  const std::string bg = R"(,"background":true)", titled = R"(,"title":"Fix login")";
  std::vector<Filing> rows = {
      {agent, false, false, true, 0, false},
      {agent, false, true, true, -1, false},
      {agent, true, false, false, -1, false},
      {agent, true, true, false, -1, false},
      {agent + bg, false, false, false, 0, false},
      {agent + bg, true, false, false, -1, false},
      {agent + bg, false, true, false, -1, false},
      {session, false, false, true, 1, false},
      {session, false, true, true, -1, false},
      {session, true, false, false, -1, false},
      {session + bg, false, false, false, 2, false},
      {session + bg, true, false, false, 2, false},
      {session + bg, true, true, false, -1, false},
      {agent + titled, false, false, false, -1, true},
      {session + bg + titled, true, false, false, -1, true},
      {agent + titled, false, true, false, -1, false},
  };
  // Requested by an agent, the request is filed under its session.
  const std::string requester = "claude-code:s1/a", root = "claude-code:s1";
  for (const Filing& row : rows) {
    for (bool refile_twice : {false, true}) {
      SCOPED_TRACE(fmt::format("{} returned {} child {}", row.request, row.returned, row.child));
      reducer::Reducer r;
      r.apply(envelopes({{1, "spawn.requested", requester, "{\"call_id\":\"c\"," + row.request + "}"}},
                        1)[0]);
      Node& n = r.at(requester);
      ASSERT_EQ(n.spawns.size(), 1u);
      n.spawns[0].returned = row.returned;
      if (row.child) n.spawns[0].child = "claude-code:s1/k";
      for (int i = 0; i < (refile_twice ? 2 : 1); ++i) reducer::file_spawn(r, requester, 0);

      const reducer::FiledRequest key{at(1), requester, "c"};
      EXPECT_EQ(r.index.open.contains(requester), row.open);
      for (unsigned cls : {0u, 1u, 2u})
        EXPECT_EQ(reducer::pending_for(r, root, static_cast<reducer::RequestClass>(cls)),
                  (row.pending == static_cast<int>(cls) ? std::vector<reducer::FiledRequest>{key}
                                                        : std::vector<reducer::FiledRequest>{}))
            << "class " << cls;
      EXPECT_EQ(r.index.pending.size(), row.pending < 0 ? 0u : 1u);  // empty sets are dropped
      EXPECT_EQ(r.index.titled.contains("Fix login"), row.titled);
      if (!row.titled) {
        EXPECT_TRUE(r.index.titled.empty());
      }
      // Only a foreground request opened a wait.
      bool background = row.request.find("background") != std::string::npos;
      EXPECT_EQ(r.index.call(requester, "c"),
                (reducer::Call{0, background ? std::nullopt : std::optional<std::size_t>(0)}));
      EXPECT_EQ(n.waits.size(), background ? 0u : 1u);
    }
  }
}

/// What the index must hold for the nodes, rebuilt from scratch.
struct Expected {
  std::map<std::string, std::set<std::size_t>> open;
  std::map<std::pair<std::string, reducer::RequestClass>, reducer::Requests> pending;
  std::map<std::string, reducer::Requests> titled;
  std::map<std::string, std::map<std::string, std::set<std::size_t>>> waits;
  std::map<std::string, std::set<std::pair<std::string, std::size_t>>> targets;
};

Expected expected_index(const reducer::Reducer& r) {
  Expected e;
  for (const auto& [id, n] : r.nodes) {
    for (std::size_t i = 0; i < n.spawns.size(); ++i) {
      const reducer::Spawn& s = n.spawns[i];
      reducer::FiledRequest key{s.requested_at, id, s.call_id};
      if (s.title) {
        if (!s.child) e.titled[*s.title].insert(key);
        continue;
      }
      bool session = s.kind == event::SpawnKind::Session;
      if (!s.child && (!s.returned || (session && s.background)))
        e.pending[{std::string(reducer::root_of(id)),
                   session ? (s.background ? reducer::RequestClass::BackgroundSession
                                           : reducer::RequestClass::ForegroundSession)
                           : reducer::RequestClass::Agent}]
            .insert(key);
      if (!s.background && !s.returned) e.open[id].insert(i);
    }
    for (std::size_t i = 0; i < n.waits.size(); ++i) {
      const reducer::Wait& w = n.waits[i];
      if (!w.open) continue;
      e.waits[id][w.wait_id].insert(i);
      if (w.on) e.targets[*w.on].insert({id, i});
    }
  }
  return e;
}

template <typename Map>
auto ordered(const Map& m) {
  return std::map<typename Map::key_type, typename Map::mapped_type>(m.begin(), m.end());
}

void expect_index_in_step(const reducer::Reducer& r) {
  Expected e = expected_index(r);
  EXPECT_EQ(ordered(r.index.open), e.open);
  EXPECT_EQ(ordered(r.index.titled), e.titled);
  EXPECT_EQ(ordered(r.index.targets), e.targets);
  std::map<std::string, std::map<std::string, std::set<std::size_t>>> waits;
  for (const auto& [id, ids] : r.index.waits)
    for (const auto& [wait_id, positions] : ids) {
      EXPECT_FALSE(positions.empty()) << id << " " << wait_id;
      waits[id][wait_id] = positions;
    }
  EXPECT_EQ(waits, e.waits);
  std::map<std::string, std::set<std::string>> sent, want_sent;
  for (const auto& [id, ids] : r.index.sent) sent[id] = {ids.begin(), ids.end()};
  for (const auto& [id, n] : r.nodes)
    for (const reducer::Message& m : n.messages)
      if (m.direction == reducer::Direction::Sent) want_sent[id].insert(m.message_id);
  EXPECT_EQ(sent, want_sent);
  // Background session requests too old for any later start are dropped
  // from `pending` and stay out until filed again.
  for (const auto& [slot, requests] : r.index.pending) {
    EXPECT_FALSE(requests.empty());
    auto found = e.pending.find(slot);
    const reducer::Requests want =
        found == e.pending.end() ? reducer::Requests{} : found->second;
    if (slot.second != reducer::RequestClass::BackgroundSession) {
      EXPECT_EQ(requests, want) << slot.first << " class " << static_cast<unsigned>(slot.second);
    } else {
      for (const reducer::FiledRequest& t : requests) {
        EXPECT_TRUE(want.contains(t)) << std::get<1>(t) << " " << std::get<2>(t);
      }
    }
  }
  for (const auto& [slot, want] : e.pending) {
    if (slot.second != reducer::RequestClass::BackgroundSession) {
      EXPECT_TRUE(r.index.pending.contains(slot)) << slot.first;
    }
  }

  for (const auto& [id, n] : r.nodes) {
    // Every request is in `calls` at its position, with its own wait.
    for (std::size_t i = 0; i < n.spawns.size(); ++i) {
      auto call = r.index.call(id, n.spawns[i].call_id);
      ASSERT_TRUE(call) << id << " " << n.spawns[i].call_id;
      EXPECT_EQ(call->spawn, i);
      EXPECT_EQ(call->wait.has_value(), !n.spawns[i].background);
      if (call->wait) {
        EXPECT_EQ(n.waits.at(*call->wait).wait_id, n.spawns[i].call_id);
        EXPECT_TRUE(n.waits.at(*call->wait).spawn);
      }
    }
    // A node that names its request is that request's child, and the
    // request's wait, while open, waits on it.
    if (n.spawned_by) {
      ASSERT_TRUE(n.requested_by) << id;
      auto call = r.index.call(*n.requested_by, *n.spawned_by);
      ASSERT_TRUE(call) << id;
      const Node& requester = r.nodes.at(*n.requested_by);
      EXPECT_EQ(requester.spawns.at(call->spawn).child, id);
      if (call->wait) {
        EXPECT_EQ(requester.waits.at(*call->wait).on, id);
      }
      EXPECT_EQ(n.parent, n.requested_by) << id;
    }
    // Parents and children agree.
    if (auto p = n.parent ? r.nodes.find(*n.parent) : r.nodes.end(); p != r.nodes.end()) {
      EXPECT_EQ(std::count(p->second.children.begin(), p->second.children.end(), id), 1) << id;
    }
  }
}

TEST(SpawnIndex, StaysInStepWithTheNodesThroughRandomLogs) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::vector<event::Envelope> log = scenario::random_log(seed, 3000);
    std::stable_sort(log.begin(), log.end(), [](const event::Envelope& a, const event::Envelope& b) {
      return std::pair(reducer::event_time(a), a.id) < std::pair(reducer::event_time(b), b.id);
    });
    reducer::Reducer r;
    for (std::size_t i = 0; i < log.size(); ++i) {
      r.apply(log[i]);
      if (i % 250 == 249 || i + 1 == log.size()) {
        SCOPED_TRACE(fmt::format("after {} events", i + 1));
        expect_index_in_step(r);
        if (HasFailure()) return;
      }
    }
  }
}

// ---- Blocked nodes: the fast walk against the plain one -------------------

/// The walk of every blocked node exactly as written: one breadth-first walk
/// per blocked node, with its own visited set.
std::vector<std::pair<std::string, reducer::Blocked>> plain_blocked(
    const reducer::NodeMap& nodes, const std::unordered_set<std::string_view>& finished) {
  auto live = [](const Node& n) { return !event::is_finished(n.state); };
  std::vector<std::pair<std::string, reducer::Blocked>> out;
  for (const auto& [id, n] : nodes) {
    if (!live(n)) continue;
    reducer::Blocked b;
    bool any = false;
    for (const reducer::Wait& w : n.waits) {
      if (!w.open || (w.on && finished.contains(*w.on))) continue;
      any = true;
      if (w.on)
        b.on.push_back(*w.on);
      else
        ++b.starting;
    }
    if (!any) continue;
    std::deque<std::string> queue(b.on.begin(), b.on.end());
    std::set<std::string> visited;
    while (!queue.empty()) {
      std::string next = queue.front();
      queue.pop_front();
      if (next == id) {
        b.cycle = true;
        continue;
      }
      if (!visited.insert(next).second) continue;
      auto it = nodes.find(next);
      if (it == nodes.end()) continue;
      const Node& m = it->second;
      if (live(m)) ++b.nodes;
      for (const reducer::Task& t : m.tasks) b.open_tasks += t.status != event::TaskStatus::Completed;
      queue.insert(queue.end(), m.children.begin(), m.children.end());
      if (live(m))
        for (const reducer::Wait& w : m.waits)
          if (w.open && w.on && !finished.contains(*w.on)) queue.push_back(*w.on);
    }
    out.emplace_back(id, std::move(b));
  }
  return out;
}

std::unordered_set<std::string_view> finished_ids(const reducer::NodeMap& nodes) {
  std::unordered_set<std::string_view> finished;
  for (const auto& [id, n] : nodes)
    if (event::is_finished(n.state)) finished.insert(id);
  return finished;
}

reducer::Wait wait_on(std::optional<std::string> on, bool open = true) {
  return reducer::Wait{"w", std::move(on), std::nullopt, open, false, "t", std::nullopt};
}

TEST(BlockedWalk, AgreesWithThePlainWalkOnRandomGraphs) {
  std::mt19937 rng(20250601);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const State states[] = {State::Working, State::InputRequired, State::Idle,
                          State::Completed, State::Failed, State::Canceled};
  for (int round = 0; round < 3000; ++round) {
    const int count = 1 + pick(14);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(fmt::format("n{:02d}", i));
    reducer::NodeMap nodes;
    for (const std::string& id : ids) {
      Node n;
      n.id = id;
      n.state = states[pick(5) < 3 ? pick(3) : 3 + pick(3)];
      for (int t = pick(3); t > 0; --t)
        n.tasks.push_back({"t", "t", std::nullopt, static_cast<event::TaskStatus>(pick(3))});
      nodes.emplace(id, std::move(n));
    }
    // Mostly a forest of children, now and then a node listed twice or under
    // two parents, as a state read from elsewhere might have it.
    for (int i = 1; i < count; ++i)
      if (pick(3) != 0) nodes[ids[pick(i)]].children.push_back(ids[i]);
    if (pick(8) == 0) nodes[ids[pick(count)]].children.push_back(ids[pick(count)]);
    if (pick(10) == 0) nodes[ids[pick(count)]].children.push_back("ghost");
    const int density = 1 + pick(4);
    for (int i = 0; i < count; ++i)
      for (int w = pick(density + 1); w > 0; --w) {
        int kind = pick(12);
        std::optional<std::string> on = kind == 0   ? std::nullopt
                                        : kind == 1 ? std::optional<std::string>("ghost")
                                                    : ids[pick(count)];
        nodes[ids[i]].waits.push_back(wait_on(on, pick(5) != 0));
      }
    auto finished = finished_ids(nodes);
    auto fast = reducer::blocked_nodes(nodes, finished);
    auto plain = plain_blocked(nodes, finished);
    ASSERT_EQ(fast, plain) << "round " << round;
  }
}

TEST(BlockedWalk, DeadlockedNodeWaitingBelowItsOwnAgent) {
  // A and B wait on each other; A also waits on its agent's agent, which it
  // can reach only through that wait: A's own agent stays out of its count.
  reducer::NodeMap nodes;
  auto add = [&](const std::string& id, std::vector<reducer::Wait> waits,
                 std::vector<std::string> children) {
    Node n;
    n.id = id;
    n.state = State::Working;
    n.waits = std::move(waits);
    n.children = std::move(children);
    n.tasks.push_back({"1", "t", std::nullopt, event::TaskStatus::Pending});
    nodes.emplace(id, std::move(n));
  };
  add("A", {wait_on("B"), wait_on("A/k/kk")}, {"A/k"});
  add("A/k", {}, {"A/k/kk"});
  add("A/k/kk", {}, {});
  add("B", {wait_on("A")}, {"B/j"});
  add("B/j", {}, {});
  auto finished = finished_ids(nodes);
  auto fast = reducer::blocked_nodes(nodes, finished);
  EXPECT_EQ(fast, plain_blocked(nodes, finished));
  ASSERT_EQ(fast.size(), 2u);
  EXPECT_EQ(fast[0].second, (reducer::Blocked{{"B", "A/k/kk"}, 0, 3, 3, true}));
  EXPECT_EQ(fast[1].second, (reducer::Blocked{{"A"}, 0, 3, 3, true}));
}

/// A graph of `sessions` sessions (a multiple of 10), each with two agents, a
/// working one with a pending task and a completed one. Half the sessions
/// form chains of `chain` sessions, each waiting on the next, the last chain
/// closed into a ring; three tenths wait on the head of the first chain; the
/// rest are deadlocked pairs that also wait on an agent that hasn't started.
reducer::NodeMap big_graph(int sessions, int chain) {
  reducer::NodeMap nodes;
  auto id = [](int i) { return fmt::format("claude-code:s{:06d}", i); };
  for (int i = 0; i < sessions; ++i) {
    Node s;
    s.id = id(i);
    s.state = State::Working;
    for (int k = 0; k < 2; ++k) {
      Node a;
      a.id = fmt::format("{}/a{}", s.id, k);
      a.kind = reducer::NodeKind::Agent;
      a.state = k == 0 ? State::Working : State::Completed;
      a.parent = s.id;
      if (k == 0) a.tasks.push_back({"1", "t", std::nullopt, event::TaskStatus::Pending});
      s.children.push_back(a.id);
      nodes.emplace(a.id, std::move(a));
    }
    if (i < sessions / 2) {
      if ((i + 1) % chain != 0)
        s.waits.push_back(wait_on(id(i + 1)));
      else if (i + 1 == sessions / 2)
        s.waits.push_back(wait_on(id(i + 1 - chain)));
    } else if (i < sessions / 10 * 8) {
      s.waits.push_back(wait_on(id(0)));
    } else {
      s.waits.push_back(wait_on(id(i % 2 == 0 ? i + 1 : i - 1)));
      s.waits.push_back(wait_on(std::nullopt));
    }
    nodes.emplace(s.id, std::move(s));
  }
  return nodes;
}

/// The processor time this thread has used: a bound on work that holds
/// however busy the machine is.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(BlockedWalk, AgreesWithThePlainWalkOnChainsHubsAndPairs) {
  reducer::NodeMap nodes = big_graph(2'000, 200);
  auto finished = finished_ids(nodes);
  EXPECT_EQ(reducer::blocked_nodes(nodes, finished), plain_blocked(nodes, finished));
}

TEST(BlockedWalk, FiftyThousandWaitingSessionsTakeLittleTime) {
  SKIP_UNDER_SANITIZERS("it bounds the time our code takes, which the sanitizers multiply");
  const int sessions = 50'000, chain = 5'000;
  reducer::NodeMap nodes = big_graph(sessions, chain);
  auto finished = finished_ids(nodes);
  const double start = thread_cpu_seconds();
  auto blocked = reducer::blocked_nodes(nodes, finished);
  const double seconds = thread_cpu_seconds() - start;
  std::printf("blocked_nodes over %zu nodes, %zu of them blocked: %.3f s\n", nodes.size(),
              blocked.size(), seconds);
  RecordProperty("seconds", fmt::format("{:.3f}", seconds));
  // Every session but the ends of the chains that aren't rings.
  ASSERT_EQ(blocked.size(), static_cast<std::size_t>(sessions - sessions / 2 / chain + 1));
  // A generous bound: one walk per blocked node would go a hundred million
  // steps down the chains alone.
  EXPECT_LT(seconds, 5.0);

  std::map<std::string, reducer::Blocked> by_id(blocked.begin(), blocked.end());
  // The 4,999 sessions after the chain's head, each with its working agent.
  EXPECT_EQ(by_id.at("claude-code:s000000"), (reducer::Blocked{{"claude-code:s000001"}, 0,
                                                                 2 * 4'999, 4'999, false}));
  EXPECT_EQ(by_id.at("claude-code:s030000"),
            (reducer::Blocked{{"claude-code:s000000"}, 0, 2 * 5'000, 5'000, false}));
  // A ring member stands behind every other member.
  EXPECT_EQ(by_id.at("claude-code:s024999"),
            (reducer::Blocked{{"claude-code:s020000"}, 0, 2 * 4'999, 4'999, true}));
  EXPECT_EQ(by_id.at("claude-code:s040000"),
            (reducer::Blocked{{"claude-code:s040001"}, 1, 2, 1, true}));
}

/// `sessions` working sessions, each with a working agent that has a pending
/// task, each session waiting on the next two: one knot of waits that is no
/// plain ring.
reducer::NodeMap knot_graph(int sessions) {
  reducer::NodeMap nodes;
  auto id = [](int i) { return fmt::format("codex:k{:06d}", i); };
  for (int i = 0; i < sessions; ++i) {
    Node s;
    s.id = id(i);
    s.state = State::Working;
    Node a;
    a.id = s.id + "/a";
    a.kind = reducer::NodeKind::Agent;
    a.state = State::Working;
    a.parent = s.id;
    a.tasks.push_back({"1", "t", std::nullopt, event::TaskStatus::Pending});
    s.children.push_back(a.id);
    s.waits = {wait_on(id((i + 1) % sessions)), wait_on(id((i + 2) % sessions))};
    nodes.emplace(a.id, std::move(a));
    nodes.emplace(s.id, std::move(s));
  }
  return nodes;
}

TEST(BlockedWalk, AKnotOfWaitsThatIsNoRingTakesLittleTime) {
  SKIP_UNDER_SANITIZERS("it bounds the time our code takes, which the sanitizers multiply");
  reducer::NodeMap small = knot_graph(500);
  auto small_finished = finished_ids(small);
  EXPECT_EQ(reducer::blocked_nodes(small, small_finished), plain_blocked(small, small_finished));

  const int sessions = 50'000;
  reducer::NodeMap nodes = knot_graph(sessions);
  auto finished = finished_ids(nodes);
  const double start = thread_cpu_seconds();
  auto blocked = reducer::blocked_nodes(nodes, finished);
  const double seconds = thread_cpu_seconds() - start;
  // One walk per member would go five billion steps.
  EXPECT_LT(seconds, 5.0);
  ASSERT_EQ(blocked.size(), static_cast<std::size_t>(sessions));
  // Every other session and its agent stand before each; its own agent,
  // reached only through itself, does not.
  EXPECT_EQ(blocked[7].second, (reducer::Blocked{{"codex:k000008", "codex:k000009"}, 0,
                                                  2 * (sessions - 1), sessions - 1, true}));
}

}  // namespace
