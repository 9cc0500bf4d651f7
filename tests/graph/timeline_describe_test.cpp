/*
 * Checks timeline::describe, which turns one event envelope into a category and a readable label,
 * along with the name and session_name helpers. Every case is described against one sample graph,
 * so labels can draw on its titles, folders, tasks and spawn records. A final loop requires each
 * name in event::type_names to appear in at least one case.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "graph/timeline.hpp"
#include "support/events.hpp"

namespace {

using event::State;
using reducer::Graph;
using reducer::Node;
using reducer::NodeKind;

// operator[] creates the node when absent. The provider is the id before its first colon, or the
// whole id when there is none.
Node& add(Graph& g, const std::string& id, NodeKind kind) {
  Node& n = g.nodes[id];
  n.id = id;
  n.kind = kind;
  n.provider = id.substr(0, id.find(':'));
  return n;
}

/// A session "claude-code:s" in /w/app titled "Fix login", with a task, an
/// Explore agent and a plain agent, spawn requests of both kinds, an untitled
/// session in /w/api/ and a titled Codex session.
Graph sample() {
  Graph g;
  // This title and folder produce the parent label app: Fix login that the started-by case
  // expects.
  Node& s = add(g, "claude-code:s", NodeKind::Session);
  s.title = "Fix login";
  s.cwd = "/w/app";
  // Task t1 has the text Write tests, so upserts and deletes of t1 read their label text from
  // here.
  s.tasks.push_back({"t1", "Write tests", "Writing tests", event::TaskStatus::Pending});
  // Spawns link call ids to children, so a spawn.returned that carries only a call id can still
  // name its child. This one keeps the default kind.
  reducer::Spawn agent_call{.call_id = "c-agent", .child = "claude-code:s/a1"};
  reducer::Spawn session_call{.call_id = "c-run", .kind = event::SpawnKind::Session,
                              .child = "codex:other"};
  reducer::Spawn background_run{.call_id = "c-bg", .kind = event::SpawnKind::Session,
                                .background = true, .child = "claude-code:plain"};
  s.spawns = {agent_call, session_call, background_run};
  // a1 has a type and a purpose while a2 has neither, so their labels read Explore a1 and Agent
  // a2.
  Node& a1 = add(g, "claude-code:s/a1", NodeKind::Agent);
  a1.agent_type = "Explore";
  a1.purpose = "scan the repo";
  add(g, "claude-code:s/a2", NodeKind::Agent);
  // The trailing slash still yields the folder api, which labels show as session api.
  add(g, "claude-code:plain", NodeKind::Session).cwd = "/w/api/";
  add(g, "codex:other", NodeKind::Session).title = "Review";
  // The late set holds event ids, and only the case whose id is LATE gets the late-status label.
  g.late.insert("LATE");
  return g;
}

// Every case uses the event id E unless it names another, and parent, when set, goes into the
// envelope.
struct Case {
  std::string type;
  std::string node;
  std::string data;
  std::optional<std::string> parent;
  std::string_view category;
  std::string label;
  std::string id = "E";
};

TEST(Describe, EveryEventType) {
  const Graph g = sample();
  const std::string s = "claude-code:s", a1 = "claude-code:s/a1", a2 = "claude-code:s/a2";
  // An agent.spawned label uses the node's own purpose over the event's. A session.started with a
  // parent names that parent through session_name, and an unknown source is shown in parentheses.
  // Task labels fall back to task plus the id when the node lacks that task. spawn.returned finds
  // its child from the data or from the spawn with that call id, and a child missing from the
  // graph is named by its short id. A status with no state is Unrecognised.
  const std::vector<Case> cases = {
      {"session.started", s, R"({"source":"resume"})", s, "lifecycle", "Session resumed"},
      {"session.started", s, R"({"source":"clear"})", {}, "lifecycle", "Conversation cleared"},
      {"session.started", s, R"({"source":"compact"})", {}, "lifecycle", "Context compacted"},
      {"session.started", "codex:x", R"({"source":"startup"})", s, "lifecycle",
       "Session started by app: Fix login"},
      {"session.started", "codex:x", R"({"source":"run"})", {}, "lifecycle", "Session started"},
      {"session.started", "codex:x", R"({})", "claude-code:plain", "lifecycle",
       "Session started by session api"},
      {"session.started", "codex:x", R"({})", {}, "lifecycle", "Session started"},
      {"session.started", "codex:x", R"({"source":"hot-reload"})", s, "lifecycle",
       "Session started (hot-reload)"},
      {"session.ended", s, R"({"reason":"exit"})", {}, "lifecycle", "Session ended"},
      {"agent.spawned", a1, R"({"purpose":"not this one"})", {}, "agent",
       "Explore a1 started: scan the repo"},
      {"agent.spawned", a2, R"({})", {}, "agent", "Agent a2 started"},
      {"agent.finished", a1, R"({"status":"canceled"})", {}, "agent", "Explore a1 was canceled"},
      {"agent.finished", a1, R"({"status":"failed"})", {}, "agent", "Explore a1 failed"},
      {"agent.finished", a2, R"({})", {}, "agent", "Agent a2 finished"},
      {"status", s, R"({"state":"working"})", {}, "status", "Session is working"},
      {"status", s, R"({"state":"input_required","summary":"Approve rm?"})", {}, "attention",
       "Session needs you: Approve rm?"},
      {"status", s, R"({"state":"input_required","summary":""})", {}, "attention",
       "Session needs you"},
      {"status", a1, R"({"state":"idle"})", {}, "status", "Explore a1 finished its turn"},
      {"status", s, R"({"state":"completed"})", {}, "status", "Session completed"},
      {"status", s, R"({"state":"failed"})", {}, "status", "Session failed"},
      {"status", s, R"({"state":"canceled"})", {}, "status", "Session was canceled"},
      {"status", s, R"({"state":"input_required"})", {}, "status",
       "Session: a late status, after the session ended", "LATE"},
      {"tasks.updated", s,
       R"({"items":[{"id":"1","text":"a","status":"completed"},{"id":"2","text":"b","status":"pending"},)"
       R"({"id":"3","text":"c","status":"in_progress"}]})",
       {}, "task", "Task list updated: 1 of 3 done"},
      {"task.upserted", s, R"({"id":"t5","text":"Ship it","status":"pending"})", {}, "task",
       "Task added: Ship it"},
      {"task.upserted", s, R"({"id":"t1","status":"in_progress"})", {}, "task",
       "Started: Write tests"},
      {"task.upserted", s, R"({"id":"t9","status":"completed"})", {}, "task", "Done: task t9"},
      {"task.upserted", s, R"({"id":"t1","status":"pending"})", {}, "task",
       "Task updated: Write tests"},
      {"task.upserted", s, R"({"id":"t1","text":"Reworded"})", {}, "task",
       "Task updated: Reworded"},
      {"task.deleted", s, R"({"id":"t1"})", {}, "task", "Task removed: Write tests"},
      {"task.deleted", "codex:x", R"({"id":"t1"})", {}, "task", "Task removed: task t1"},
      {"spawn.requested", s,
       R"({"call_id":"c","agent_type":"Explore","purpose":"look around","background":true})", {},
       "agent", "Asked for Explore agent: look around (background)"},
      {"spawn.requested", s, R"({"call_id":"c"})", {}, "agent", "Asked for an agent"},
      {"spawn.requested", s, R"({"call_id":"c","kind":"session"})", {}, "agent",
       "Asked for a session"},
      {"spawn.requested", s, R"({"call_id":"c","kind":"session","agent_type":"codex","purpose":""})",
       {}, "agent", "Asked for a codex session"},
      {"spawn.requested", s,
       R"({"call_id":"c","kind":"agent","agent_type":"Explore","background":true,"title":"Refactor"})",
       {}, "agent", "Suggested a session: Refactor"},
      {"spawn.returned", s, R"({"call_id":"zz","child":"claude-code:s/a1","outcome":"async_launched"})",
       {}, "agent", "Explore a1 launched in the background"},
      {"spawn.returned", s, R"({"call_id":"c-agent"})", {}, "agent",
       "Explore a1 returned its result"},
      {"spawn.returned", s, R"({"call_id":"zz"})", {}, "agent", "Agent call returned"},
      {"spawn.returned", "codex:x", R"({"call_id":"c-run"})", {}, "agent", "Agent call returned"},
      {"spawn.returned", s, R"({"call_id":"c-run"})", {}, "agent",
       "Review finished, and the command returned"},
      {"spawn.returned", s, R"({"call_id":"c-bg"})", {}, "agent",
       "session api launched in the background"},
      {"spawn.returned", s, R"({"call_id":"c-run","child":"codex:gone1234567"})", {}, "agent",
       "gone1234 finished, and the command returned"},
      {"wait.started", s, R"({"wait_id":"w","on":"codex:other"})", {}, "wait", "Waiting on Review"},
      {"wait.started", s, R"({"wait_id":"w","on":"claude-code:s/a1"})", {}, "wait",
       "Waiting on Explore a1"},
      {"wait.ended", s, R"({"wait_id":"w"})", {}, "wait", "Stopped waiting"},
      {"message.sent", a1, R"({"message_id":"m","to":"codex:other","summary":"done"})", {},
       "message", "Message to Review: done"},
      {"message.sent", a1, R"({"message_id":"m","to":"a2"})", {}, "message",
       "Message to Agent a2"},
      {"message.sent", a1, R"({"message_id":"m","to":"team-lead","summary":""})", {}, "message",
       "Message to team-lead"},
      {"activity", s, R"({"tool":"Bash","label":"ls"})", {}, "other", "Used Bash"},
      {"keyframe", s, R"({"part":0,"parts":1,"text":"{}"})", {}, "lifecycle",
       "Earlier history isn't included"},
      {"unknown", s, R"({"line":"too long"})", {}, "other", "Unrecognised event"},
      {"status", s, R"({"summary":"no state"})", {}, "other", "Unrecognised event"},
      {"made.up", s, R"({})", {}, "other", "Unrecognised event"},
  };
  // std::less<> lets contains take a string_view without building a string.
  std::set<std::string, std::less<>> covered;
  for (const Case& c : cases) {
    const event::Envelope e = testsupport::envelope(c.id, testsupport::at(0), c.type, c.node,
                                                    testsupport::parsed(c.data), c.parent);
    timeline::Description d = timeline::describe(e, g);
    EXPECT_EQ(d.category, c.category) << c.type << " " << c.data;
    EXPECT_EQ(d.label, c.label) << c.type << " " << c.data;
    covered.insert(e.type);
  }
  // A type added to type_names without a case here fails this loop.
  for (std::string_view type : event::type_names) EXPECT_TRUE(covered.contains(type)) << type;
}

TEST(Describe, Names) {
  Graph g = sample();
  // A path with backslashes and a trailing backslash still yields proj, and a root path yields no
  // folder.
  add(g, "codex:titled", NodeKind::Session).cwd = R"(C:\work\proj\)";
  add(g, "codex:root-only", NodeKind::Session).cwd = "/";
  Node& t = add(g, "claude-code:s/a3", NodeKind::Agent);
  t.title = "helper";
  t.agent_type = "Plan";
  struct NameCase {
    std::string id, name, session_name;
  };
  // name gives Session for any session, type plus title for a titled agent, and Agent plus the
  // short id otherwise. session_name adds the folder and title. An id missing from the graph falls
  // back to eight characters after the colon, an id ending in a slash gives nothing, and an id
  // without a colon gives itself.
  for (const NameCase& c : std::vector<NameCase>{
           {"claude-code:s", "Session", "app: Fix login"},
           {"claude-code:s/a3", "Plan helper", "Plan helper"},
           {"claude-code:s/a2", "Agent a2", "Agent a2"},
           {"codex:titled", "Session", "session proj"},
           {"codex:root-only", "Session", "Session"},
           {"codex:not-a-node-at-all", "not-a-no", "not-a-no"},
           {"claude-code:s/missing/", "", ""},
           {"bare", "bare", "bare"},
       }) {
    EXPECT_EQ(timeline::name(g, c.id), c.name) << c.id;
    EXPECT_EQ(timeline::session_name(g, c.id), c.session_name) << c.id;
  }
}

}  // namespace
