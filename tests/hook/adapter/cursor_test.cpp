/*
 * Tests the hook adapter that turns a JSON hook payload into a log key and a list of event drafts.
 * It does this first in-process through adapter::Cursor::translate and the is_question and
 * last_line helpers, then end to end by running the built program. In-process tests render each
 * draft as one string ("type node [<parent] data") so that whole sequences compare as vectors. The
 * AppHome and CliHome fixtures set the environment that decides whether the app's store or the
 * command-line chat stores are read. End-to-end tests go through Hooks, which emits payloads
 * inside a sandbox and reads back only the log lines appended since its previous read of that key.
 * Store snapshots taken before the runs check that the hooks leave the databases they read
 * unchanged.
 */
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_internal.hpp"
#include "hook/adapter/cursor_store.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "hook/adapter/cursor_fixtures.hpp"
#include "support.hpp"
#include "support/sandbox.hpp"

namespace {

namespace cursor = adapter::cursor;
namespace fs = std::filesystem;
using cursor_fixtures::AppDb;
using cursor_fixtures::CliStore;
using cursor_fixtures::Env;
using cursor_fixtures::Snapshot;
using testsupport::TempDir;

// A draft as "type node [<parent] data".
std::string show(const adapter::Draft& d) {
  // Type and node come first, and the parent is added only when set. A root draft reads "status
  // cursor:c1 {...}", while a subagent reads "agent.spawned cursor:c1/s1 <cursor:c1 {...}".
  std::string s = fmt::format("{} {}", d.payload.type_name(), d.node);
  if (d.parent) s += " <" + *d.parent;
  // Data is dumped as compact JSON, so expected strings must match json::dump's key order and
  // spacing exactly.
  return s + " " + json::dump(d.payload.to_data());
}

// On failure key holds "error: " followed by the message, so one field serves both the success and
// error rows of ConversationKeyAndErrors.
struct Translated {
  std::string key;  // or the error
  std::vector<std::string> drafts;
};

// Parses the payload, translates it with a fresh adapter, and flattens the drafts through show;
// capture is passed straight to translate.
Translated translate(const std::string& payload, bool capture = false) {
  auto value = json::parse(payload);
  EXPECT_TRUE(value) << payload;
  // An unparsable payload has already failed the test; returning an empty result keeps the
  // dereference below from touching an empty value.
  if (!value) return {};
  auto out = adapter::Cursor().translate(*value, capture);
  // On a translation error no drafts are returned, so rows that expect an error only check the
  // key.
  if (!out) return {"error: " + out.error(), {}};
  Translated t{out->log_key, {}};
  for (const auto& d : out->drafts) t.drafts.push_back(show(d));
  return t;
}

// One table row: a payload, the drafts it must yield in order, and whether translate runs with
// capture on.
struct Case {
  std::string payload;
  std::vector<std::string> drafts;
  bool capture = false;
};

// Only the drafts are compared, not the key; the payload goes into the failure message so a
// failing row can be found among many.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(translate(c.payload, c.capture).drafts, c.drafts) << c.payload;
}

/// The app setting with an empty home: no store to read.
struct AppHome {
  // tmp is declared before home, so home's initializer can already use tmp.path().
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  // Tests change variables through env.set partway through, and every later translate call in that
  // test sees the change.
  Env env;
  AppHome() {
    // The home exists but holds no store, so app translations here carry no title and no task
    // list.
    fs::create_directories(home);
    cursor_fixtures::app_setting(env, home);
  }
};

// Conversation_id wins; an empty one falls back to session_id; a non-string id is an error; '/'
// and space become '_' ("a/b c" gives "cursor-a_b_c"); subagentStart needs a non-empty
// subagent_id.
TEST(CursorTranslate, ConversationKeyAndErrors) {
  AppHome app;
  struct KeyCase {
    const char* payload;
    const char* key;
  };
  const KeyCase cases[] = {
      {R"({"conversation_id": "c1", "session_id": "s1", "hook_event_name": "stop"})", "cursor-c1"},
      {R"({"conversation_id": "", "session_id": "s1", "hook_event_name": "stop"})", "cursor-s1"},
      {R"({"conversation_id": 7, "hook_event_name": "stop"})", "error: payload has no conversation_id"},
      {R"({"conversation_id": "a/b c", "hook_event_name": "stop"})", "cursor-a_b_c"},
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStart"})",
       "error: subagentStart has no subagent_id"},
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStart", "subagent_id": ""})",
       "error: subagentStart has no subagent_id"},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(translate(c.payload).key, c.key) << c.payload;

  // Hooks inside another chat's tool call record nothing; an empty id doesn't count.
  auto inside = translate(R"({"conversation_id": "c1", "hook_event_name": "stop", "parent_tool_call_id": "t"})");
  // The key is still worked out for a hook inside a tool call, even though it yields no drafts.
  EXPECT_EQ(inside.key, "cursor-c1");
  EXPECT_TRUE(inside.drafts.empty());
  // An empty parent_tool_call_id counts as absent, so this stop yields the plain idle status.
  EXPECT_EQ(translate(R"({"conversation_id": "c1", "hook_event_name": "stop", "parent_tool_call_id": ""})").drafts,
            std::vector<std::string>{R"(status cursor:c1 {"state":"idle"})"});
}

TEST(CursorTranslate, SessionTurnAndReplyHooks) {
  AppHome app;
  // 300 characters force truncation: the summary keeps 199 of them and adds "…", 200 characters in
  // all.
  const std::string long_error(300, 'e');
  // sessionStart takes the first workspace root over cwd, marks background only for boolean true,
  // and keeps transcript_path. sessionEnd "error" gives a failed status before session.ended;
  // "completed" gives idle; no reason gives session.ended alone. Stop "aborted" adds "Turn
  // stopped", but the match is case-sensitive. Plan mode adds an activity. A reply counts only
  // when its last line is a question, and capture quotes that line. An unknown hook yields an
  // "unknown" draft with tool_name null or an empty hook name.
  expect_cases({
      {R"({"conversation_id": "c1", "hook_event_name": "sessionStart", "workspace_roots": ["/w", "/v"],
           "cwd": "/x", "is_background_agent": true, "transcript_path": "/t.jsonl"})",
       {R"(session.started cursor:c1 {"cwd":"/w","source":"background","transcript_path":"/t.jsonl"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "sessionStart", "workspace_roots": [], "cwd": "/x",
           "is_background_agent": "true"})",
       {R"(session.started cursor:c1 {"cwd":"/x"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "sessionEnd", "reason": "error"})",
       {R"(status cursor:c1 {"state":"failed","summary":"Ended with an error"})",
        R"(session.ended cursor:c1 {"reason":"error"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "sessionEnd", "reason": "error", "error_message": ")" +
           long_error + "\"}",
       {R"(status cursor:c1 {"state":"failed","summary":")" + std::string(199, 'e') + "\u2026\"}",
        R"(session.ended cursor:c1 {"reason":"error"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "sessionEnd", "reason": "completed"})",
       {R"(status cursor:c1 {"state":"idle"})", R"(session.ended cursor:c1 {"reason":"completed"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "sessionEnd"})", {R"(session.ended cursor:c1 {})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "stop", "status": "aborted"})",
       {R"(activity cursor:c1 {"tool":"Turn stopped"})", R"(status cursor:c1 {"state":"idle"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "stop", "status": "Aborted"})",
       {R"(status cursor:c1 {"state":"idle"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "beforeSubmitPrompt", "composer_mode": "plan"})",
       {R"(status cursor:c1 {"state":"working"})", R"(activity cursor:c1 {"tool":"Plan mode"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "beforeSubmitPrompt", "composer_mode": "agent"})",
       {R"(status cursor:c1 {"state":"working"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "afterAgentResponse", "text": "Done. Want more? Fine."})", {}},
      {R"({"conversation_id": "c1", "hook_event_name": "afterAgentResponse"})", {}},
      {R"j({"conversation_id": "c1", "hook_event_name": "afterAgentResponse", "text": "Which one?**)"})j",
       {R"(status cursor:c1 {"state":"input_required","summary":"Asks you a question","turn_end":true})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "afterAgentResponse",
           "text": "I looked.\n  Shall I go on?  \r\n\n \n"})",
       {R"(status cursor:c1 {"state":"input_required","summary":"Asks: Shall I go on?","turn_end":true})"},
       true},
      {R"({"conversation_id": "c1", "hook_event_name": "X"})",
       {R"(unknown cursor:c1 {"hook_event_name":"X","tool_name":null})"}},
      {R"({"conversation_id": "c1", "tool_name": "Read"})",
       {R"(unknown cursor:c1 {"hook_event_name":"","tool_name":"Read"})"}},
  });
}

// A trailing '?' or full-width '？' counts even when followed by closing marks such as '**', ')',
// quotes, a backtick, '_' or spaces. A '?' earlier in the text does not count, and empty text and
// nullopt give false.
TEST(CursorTranslate, QuestionsAndLastLines) {
  struct Q {
    const char* text;
    bool question;
  };
  const Q cases[] = {
      {"Ready?", true},          {"Ready? ", true},       {"**Ready?**", true},
      {"(ready?)", true},        {"“Ready?”", true},      {"‘Ready?’ \n", true},
      {"準備はいいですか？", true}, {"`x?` _", true},      {"Ready.", false},
      {"? and then", false},     {"", false},             {" *) ", false},
  };
  for (const Q& q : cases) EXPECT_EQ(cursor::is_question(q.text), q.question) << q.text;
  EXPECT_FALSE(cursor::is_question(std::nullopt));
  // Trailing blank lines are skipped and the last line is trimmed of spaces and "\r": "a\n b
  // \r\n\n  " gives "b", and whitespace-only text gives "".
  EXPECT_EQ(cursor::last_line("a\n b \r\n\n  "), "b");
  EXPECT_EQ(cursor::last_line("only"), "only");
  EXPECT_EQ(cursor::last_line(" \n\r\n"), "");
}

TEST(CursorTranslate, ToolHooks) {
  AppHome app;
  const std::string todo_merge = R"({"conversation_id": "c1", "hook_event_name": "postToolUse", "tool_name": "TodoWrite",
      "tool_use_id": "u1", "tool_input": {"merge": true, "todos": [
        {"content": "A", "status": "in_progress"}, {"content": "B", "status": "weird"}, {"id": "x"}]}})";
  expect_cases({
      // Task: run_in_background wins over is_background when it is a boolean.
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "Task", "tool_use_id": "u1",
           "tool_input": {"subagent_type": "explore", "description": "Look around", "run_in_background": false,
                          "is_background": true}})",
       {R"(spawn.requested cursor:c1 {"call_id":"u1","kind":"agent","agent_type":"explore","purpose":"Look around","background":false})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "Task", "tool_use_id": "u1",
           "tool_input": {"run_in_background": "yes", "is_background": true}})",
       {R"(spawn.requested cursor:c1 {"call_id":"u1","kind":"agent","background":true})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "Task", "tool_use_id": "",
           "tool_input": {}})",
       {}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "Shell", "tool_use_id": "u2",
           "tool_input": {"command": "claude -p hi &"}})",
       {R"(spawn.requested cursor:c1 {"call_id":"u2","kind":"session","agent_type":"claude","background":true,"run":false})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "Shell", "tool_use_id": "u2",
           "tool_input": {"command": "codex exec hi", "is_background": true}})",
       {R"(spawn.requested cursor:c1 {"call_id":"u2","kind":"session","agent_type":"codex","background":true,"run":false})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "Shell", "tool_use_id": "u2",
           "tool_input": {"command": "ls -l"}})",
       {}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "CreatePlan", "tool_use_id": "u3"})",
       {R"(status cursor:c1 {"state":"input_required","summary":"Plan ready for your review"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "AskQuestion", "tool_use_id": "u4",
           "tool_input": {"questions": [{"question": "Q2", "prompt": "Q1"}], "question": "Q3"}})",
       {R"(status cursor:c1 {"state":"input_required","summary":"Asks: Q1"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "AskQuestion", "tool_use_id": "u4",
           "tool_input": {"questions": [], "question": "Q3"}})",
       {R"(status cursor:c1 {"state":"input_required","summary":"Asks: Q3"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "AskQuestion", "tool_use_id": "u4"})",
       {R"(status cursor:c1 {"state":"input_required","summary":"Asks you a question"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "preToolUse", "tool_name": "Read", "tool_use_id": "u5"})", {}},

      {R"({"conversation_id": "c1", "hook_event_name": "postToolUse", "tool_name": "Task", "tool_use_id": "u1"})",
       {R"(spawn.returned cursor:c1 {"call_id":"u1"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUse", "tool_name": "Shell", "tool_use_id": "u2",
           "tool_input": {"command": "claude -p hi"}})",
       {R"(spawn.returned cursor:c1 {"call_id":"u2"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUse", "tool_name": "Shell", "tool_use_id": "u2",
           "tool_input": {"command": "make"}})",
       {}},
      {todo_merge,
       {R"(task.upserted cursor:c1 {"id":"1","text":"A","status":"in_progress"})",
        R"(task.upserted cursor:c1 {"id":"2","text":"B"})", R"(task.upserted cursor:c1 {"id":"x"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUse", "tool_name": "UpdateTodos", "tool_use_id": "u1",
           "tool_input": {"todos": [{"content": "A", "status": "pending"}, {"content": "B", "status": "cancelled"}]}})",
       {R"(tasks.updated cursor:c1 {"items":[{"id":"1","text":"A","status":"pending"},{"id":"2","text":"B","status":"completed"}]})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUse", "tool_name": "todo_write", "tool_use_id": "u1",
           "tool_input": {"merge": "true", "todos": []}})",
       {R"(tasks.updated cursor:c1 {"items":[]})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUse", "tool_name": "TodoWrite", "tool_use_id": "u1",
           "tool_input": {"todos": {}}})",
       {}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUse", "tool_name": "AskQuestion", "tool_use_id": "u4"})",
       {R"(status cursor:c1 {"state":"working"})"}},

      {R"({"conversation_id": "c1", "hook_event_name": "postToolUseFailure", "tool_name": "Shell",
           "tool_input": {"command": "rm -rf build"}, "generation_id": "g1"})",
       {R"(activity cursor:c1 {"tool":"Shell","label":"command 345673bb12e56d5f"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUseFailure", "tool_name": "Task", "tool_use_id": "u1"})",
       {R"(spawn.returned cursor:c1 {"call_id":"u1","outcome":"error"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUseFailure", "tool_name": "Task", "tool_use_id": "u1",
           "failure_type": "timeout"})",
       {R"(spawn.returned cursor:c1 {"call_id":"u1","outcome":"timeout"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "postToolUseFailure", "tool_name": "Task"})", {}},
  });
}

TEST(CursorTranslate, ShellHooksInTheApp) {
  // Unsandboxed commands are recorded, and the label changes with generation_id: g1, g2 and no
  // generation each give a different label. Only beforeShellExecution adds may_ask, and sandbox
  // true records nothing for either hook.
  AppHome app;
  // The label hashes the generation and the command; the command isn't kept.
  expect_cases({
      {R"({"conversation_id": "c1", "hook_event_name": "beforeShellExecution", "command": "rm -rf build",
           "generation_id": "g1", "sandbox": false})",
       {R"(activity cursor:c1 {"tool":"Shell","label":"command 345673bb12e56d5f","may_ask":true})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "afterShellExecution", "command": "rm -rf build",
           "generation_id": "g1"})",
       {R"(activity cursor:c1 {"tool":"Shell","label":"command 345673bb12e56d5f"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "afterShellExecution", "command": "rm -rf build",
           "generation_id": "g2"})",
       {R"(activity cursor:c1 {"tool":"Shell","label":"command 3cf1d619b001f448"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "beforeShellExecution", "command": "rm -rf build"})",
       {R"(activity cursor:c1 {"tool":"Shell","label":"command 9851896aea8f9aaf","may_ask":true})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "beforeShellExecution", "command": "ls", "sandbox": true})", {}},
      {R"({"conversation_id": "c1", "hook_event_name": "afterShellExecution", "command": "ls", "sandbox": true})", {}},
  });
  // Cloud agents have no one to ask.
  app.env.set("CLOUD_AGENT_ALL_SECRET_NAMES", "");
  // With CLOUD_AGENT_ALL_SECRET_NAMES set, the same unsandboxed commands that were recorded above
  // now record nothing.
  expect_cases({{R"({"conversation_id": "c1", "hook_event_name": "beforeShellExecution", "command": "ls"})", {}},
                {R"({"conversation_id": "c1", "hook_event_name": "afterShellExecution", "command": "ls"})", {}}});
}

TEST(CursorTranslate, Subagents) {
  // Ids are cut at the first line break and trimmed (" s1\nmore" gives s1), while tool_call_id is
  // kept verbatim.
  AppHome app;
  // description is used as the purpose, and task is used only under capture. A
  // parent_conversation_id naming another subagent nests under it, and naming the chat or the
  // subagent itself falls back to the root. Stop maps aborted to canceled and error to failed, and
  // any other status to completed; the summary is kept only under capture. A stop without
  // subagent_id records nothing.
  expect_cases({
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStart", "subagent_id": " s1\nmore",
           "subagent_type": "explore", "description": "Look", "task": "Do it", "tool_call_id": "call\n1"})",
       {R"(agent.spawned cursor:c1/s1 <cursor:c1 {"agent_type":"explore","purpose":"Look","call_id":"call\n1"})"}},
      // Started by another subagent of the chat.
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStart", "subagent_id": "s2",
           "parent_conversation_id": "s1\r\n", "task": "Do it"})",
       {R"(agent.spawned cursor:c1/s2 <cursor:c1/s1 {})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStart", "subagent_id": "s2",
           "parent_conversation_id": "c1", "task": "Do it"})",
       {R"(agent.spawned cursor:c1/s2 <cursor:c1 {"purpose":"Do it"})"}, true},
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStart", "subagent_id": "s2",
           "parent_conversation_id": " s2 "})",
       {R"(agent.spawned cursor:c1/s2 <cursor:c1 {})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStop", "subagent_id": "s1\n", "status": "aborted",
           "summary": "Gave up"})",
       {R"(agent.finished cursor:c1/s1 {"status":"canceled"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStop", "subagent_id": "s1", "status": "error",
           "summary": "Gave up"})",
       {R"(agent.finished cursor:c1/s1 {"status":"failed","summary":"Gave up"})"}, true},
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStop", "subagent_id": "s1", "status": "done"})",
       {R"(agent.finished cursor:c1/s1 {"status":"completed"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "subagentStop"})", {}},
  });
}

TEST(CursorTranslate, AppStoreGivesTitlesAndTasks) {
  AppHome app;
  AppDb(cursor::app_store(app.home))
      .header("c1", R"({"name": "Fix login"})")
      .kv("composerData:c1", R"({"todos": [{"id": "t1", "content": "Test", "status": "pending"}]})")
      .header("c2", R"({"name": "No tasks"})")
      .kv("composerData:c2", R"({"todos": []})");
  expect_cases({
      {R"({"conversation_id": "c1", "hook_event_name": "sessionStart"})",
       {R"(session.started cursor:c1 {"title":"Fix login"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "beforeSubmitPrompt"})",
       {R"(status cursor:c1 {"state":"working","title":"Fix login"})"}},
      {R"({"conversation_id": "c1", "hook_event_name": "stop"})",
       {R"(tasks.updated cursor:c1 {"items":[{"id":"t1","text":"Test","status":"pending"}]})",
        R"(status cursor:c1 {"state":"idle","title":"Fix login"})"}},
      {R"({"conversation_id": "c2", "hook_event_name": "stop"})",
       {R"(status cursor:c2 {"state":"idle","title":"No tasks"})"}},
  });
  // Under the command-line agent the app's store is not read.
  app.env.set("CURSOR_INVOKED_AS", "agent");
  expect_cases({{R"({"conversation_id": "c1", "hook_event_name": "stop"})", {R"(status cursor:c1 {"state":"idle"})"}}});
}

/// A home with command-line chats: the root a1, its subagent s1, s1's own
/// subagent s2, and s3 whose parent has no store.
struct CliHome : AppHome {
  CliHome() {
    // Sets CURSOR_INVOKED_AS so that translate reads the chat stores under cli_chats; the last CLI
    // test unsets it to show that reading stops.
    env.set("CURSOR_INVOKED_AS", "");
    fs::path chats = cursor::cli_chats(home);
    CliStore root(chats, "a1");
    root.meta(fmt::format(R"({{"latestRootBlobId": "{}", "mode": "plan"}})",
                          root.todos({{"a", "Read code", 2}})));
    root.title(R"({"title": "Root chat"})");
    // s1 lives in a second workspace folder; its subagentInfo names a1 as parent, and its
    // toolCallId has an embedded newline.
    CliStore s1(chats, "51", "ws2");
    s1.meta(fmt::format(
        R"({{"latestRootBlobId": "{}", "subagentInfo": {{"parentAgentId": "a1", "toolCallId": "call1\nx", "typeName": "explore"}}}})",
        s1.todos({{"b", "Sub task", 1}})));
    s1.title(R"({"title": "Sub chat"})");
    CliStore(chats, "52").meta(
        R"({"subagentInfo": {"parentAgentId": "51", "rootParentAgentId": "a1", "toolCallId": "call2"}})");
    // 53 names parent 59, which has no store, so only rootParentAgentId can place it.
    CliStore(chats, "53").meta(
        R"({"subagentInfo": {"parentAgentId": "59", "rootParentAgentId": "a1", "toolCallId": "call3"}})");
  }
};

TEST(CursorTranslate, CliSubagentChatsArePlacedUnderTheirRoot) {
  CliHome cli;
  // The first hooks of a subagent chat stay in its own log.
  auto start = translate(R"({"conversation_id": "51", "hook_event_name": "sessionStart"})");
  EXPECT_EQ(start.key, "cursor-51");
  EXPECT_EQ(start.drafts, std::vector<std::string>{R"(session.started cursor:51 {"title":"Sub chat"})"});
  auto prompt = translate(R"({"conversation_id": "51", "hook_event_name": "beforeSubmitPrompt"})");
  EXPECT_EQ(prompt.key, "cursor-51");

  // Once placed, 51 writes to the root's key, and its node becomes a1 plus the first line of its
  // toolCallId ("call1\nx" gives call1).
  auto stop = translate(R"({"conversation_id": "51", "hook_event_name": "stop"})");
  EXPECT_EQ(stop.key, "cursor-a1");
  EXPECT_EQ(stop.drafts, (std::vector<std::string>{
                             R"(tasks.updated cursor:a1/call1 {"items":[{"id":"b","text":"Sub task","status":"pending"}]})",
                             R"(status cursor:a1/call1 {"state":"idle","title":"Sub chat"})"}));

  // Every preToolUse of a placed chat announces it under its parent first.
  auto tool = [](const std::string& chat) {
    return R"({"conversation_id": ")" + chat +
           R"(", "hook_event_name": "preToolUse", "tool_name": "Read", "tool_use_id": "u"})";
  };
  // The announcement keeps the full toolCallId in call_id and carries the type name, but no
  // purpose.
  EXPECT_EQ(translate(tool("51")).drafts,
            std::vector<std::string>{R"(agent.spawned cursor:a1/call1 <cursor:a1 {"agent_type":"explore","call_id":"call1\nx"})"});
  // 52's parent 51 maps to node a1/call1, so 52 nests under it, one level below the root.
  auto nested = translate(tool("52"));
  EXPECT_EQ(nested.key, "cursor-a1");
  EXPECT_EQ(nested.drafts,
            std::vector<std::string>{R"(agent.spawned cursor:a1/call2 <cursor:a1/call1 {"call_id":"call2"})"});
  // 53's named parent has no store, so it hangs directly under the root.
  EXPECT_EQ(translate(tool("53")).drafts,
            std::vector<std::string>{R"(agent.spawned cursor:a1/call3 <cursor:a1 {"call_id":"call3"})"});
  // Even a hook inside a tool call goes to the root's key.
  auto inside = translate(R"({"conversation_id": "52", "hook_event_name": "preToolUse", "parent_tool_call_id": "t"})");
  // The root's stop orders its drafts as Turn stopped, tasks, plan mode and then the titled
  // status.
  EXPECT_EQ(inside.key, "cursor-a1");
  EXPECT_TRUE(inside.drafts.empty());

  // The root chat: its tasks, plan mode and CLI title.
  EXPECT_EQ(translate(R"({"conversation_id": "a1", "hook_event_name": "stop", "status": "aborted"})").drafts,
            (std::vector<std::string>{
                R"(activity cursor:a1 {"tool":"Turn stopped"})",
                R"(tasks.updated cursor:a1 {"items":[{"id":"a","text":"Read code","status":"in_progress"}]})",
                R"(activity cursor:a1 {"tool":"Plan mode"})",
                R"(status cursor:a1 {"state":"idle","title":"Root chat"})"}));

  // Outside the command-line agent the CLI stores aren't read.
  cli.env.set("CURSOR_INVOKED_AS", std::nullopt);
  // With the variable unset, 51 is keyed to its own log again.
  EXPECT_EQ(translate(R"({"conversation_id": "51", "hook_event_name": "stop"})").key, "cursor-51");
}

// ---- The built program ---------------------------------------------------------------

/// The data folder, home and environment of end-to-end runs.
struct Hooks : testsupport::Sandbox {
  // Merged into the environment of every emit and emit_under_agent run.
  std::map<std::string, std::string> extra;  // more environment for the hooks
  // A missing key reads as 0, so the first fresh call for a log returns the whole file.
  std::map<std::string, std::size_t> seen;   // lines already read, by log key

  // Every emit must exit 0, reply exactly "{}" plus a newline on stdout, and write nothing to
  // stderr, whatever the payload.
  void emit(const std::string& payload) {
    auto r = Sandbox::emit("cursor", payload, extra);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_EQ(r.err, "");
  }

  /// Runs the hook as a child of a stand-in agent whose command line
  /// carries `flags`: perl, which runs the hook and waits for it.
  void emit_under_agent(const std::vector<std::string>& flags, const std::string& payload) {
    // The payload goes through a file because it becomes the child's stdin.
    fs::path input = tmp.path() / "payload.json";
    testsupport::write_file(input, payload);
    // The perl script drops every argument up to and including "RUN", runs the rest and exits with
    // that command's exit code. The flags therefore appear only on perl's own command line, the
    // hook's parent.
    std::vector<std::string> args = {"perl", "-e",
                                     "shift @ARGV while @ARGV and $ARGV[0] ne 'RUN'; shift @ARGV; "
                                     "exit(system(@ARGV) >> 8)",
                                     "--"};
    args.insert(args.end(), flags.begin(), flags.end());
    // After RUN comes the program's emit command for this provider, so perl runs it as a child.
    for (const char* a : {"RUN", testsupport::program(), "emit", "--provider", "cursor"}) args.push_back(a);
    std::vector<char*> argv;
    // The pointers point into the strings in args, so args must stay alive until the spawn has
    // happened.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Uses the same environment as emit, extra included, passed through clean_env.
    std::vector<std::string> env_text = testsupport::clean_env(env(extra));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // stdout is discarded here, so unlike emit this path does not check the "{}" reply.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawnp searches PATH for perl, and ASSERT ends the helper at once if the spawn fails.
    ASSERT_EQ(posix_spawnp(&pid, "perl", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // perl passes on the hook's exit code, so this checks the hook's own exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  /// The lines appended to the log `key` since the last call, as
  /// "type node [<parent] data" (session starts: "type node" and the title).
  std::vector<std::string> fresh(const std::string& key) {
    // Reads the whole log each time and renders only the lines at or after seen[key].
    auto lines = testsupport::lines_of(testsupport::read_file(data / "events" / (key + ".jsonl")));
    std::vector<std::string> out;
    for (std::size_t i = seen[key]; i < lines.size(); ++i) {
      auto e = event::Envelope::from_json(lines[i]);
      EXPECT_TRUE(e) << lines[i];
      if (!e) continue;
      // Every line must carry the same source value, whatever the hook.
      EXPECT_EQ(e->source, (event::Source{"cursor", std::nullopt, "cursor@1"}));
      std::string s = fmt::format("{} {}", e->type, e->node);
      // session.started drops the parent and shows only its title (null when absent), so its
      // rendering differs from show.
      if (e->parent && e->type != "session.started") s += " <" + *e->parent;
      if (e->type == "session.started")
        s += " " + json::dump(e->data.value("title", json::Value()));
      else
        s += " " + json::dump(e->data);
      out.push_back(s);
    }
    // Remembering the count lets the next call return only lines appended after this one.
    seen[key] = lines.size();
    return out;
  }
};

// Builds a chat c1 payload with the extra fields appended after a comma: hook("stop") gives
// {"conversation_id": "c1", "hook_event_name": "stop"}. The doubled braces are fmt escapes.
std::string hook(const std::string& name, const std::string& rest = "") {
  return fmt::format(R"({{"conversation_id": "c1", "hook_event_name": "{}"{}}})", name,
                     rest.empty() ? "" : ", " + rest);
}

TEST(CursorHooks, EveryHookOfTheAppEndToEnd) {
  Hooks h;
  fs::path db = cursor::app_store(h.home);
  {
    // The block ends app's lifetime before the snapshot is taken and any hook runs.
    AppDb app(db, true);
    app.header("c1", R"({"name": "Login page"})")
        .kv("composerData:c1", R"({"todos": [{"id": "t1", "content": "Form", "status": "completed"}]})");
  }
  // Taken now and compared at the end, to show the hooks only read the store.
  auto before = Snapshot::of(db);

  // Nothing is recorded before the chat's log exists.
  h.emit(hook("stop"));
  // The stop hook ran but left no log, because no sessionStart has created one yet.
  EXPECT_FALSE(fs::exists(h.data / "events" / "cursor-c1.jsonl"));

  struct Row {
    std::string payload;
    std::vector<std::string> lines;
  };
  // Rows run in order against one log, a whole session from start to end. The subagent's summary
  // is not recorded without capture, and sessionEnd "user_close" keeps its reason with no status
  // draft.
  const Row rows[] = {
      {hook("sessionStart", R"("workspace_roots": ["/w"])"), {R"(session.started cursor:c1 "Login page")"}},
      {hook("beforeSubmitPrompt", R"("composer_mode": "plan")"),
       {R"(status cursor:c1 {"state":"working","title":"Login page"})", R"(activity cursor:c1 {"tool":"Plan mode"})"}},
      {hook("preToolUse", R"("tool_name": "Task", "tool_use_id": "u1", "tool_input": {"subagent_type": "explore"})"),
       {R"(spawn.requested cursor:c1 {"call_id":"u1","kind":"agent","agent_type":"explore","background":false})"}},
      {hook("subagentStart", R"("subagent_id": "s1", "tool_call_id": "u1")"),
       {R"(agent.spawned cursor:c1/s1 <cursor:c1 {"call_id":"u1"})"}},
      {hook("subagentStop", R"("subagent_id": "s1", "summary": "secret")"),
       {R"(agent.finished cursor:c1/s1 {"status":"completed"})"}},
      {hook("postToolUse", R"("tool_name": "Task", "tool_use_id": "u1")"), {R"(spawn.returned cursor:c1 {"call_id":"u1"})"}},
      {hook("postToolUseFailure", R"("tool_name": "Task", "tool_use_id": "u2")"),
       {R"(spawn.returned cursor:c1 {"call_id":"u2","outcome":"error"})"}},
      {hook("beforeShellExecution", R"("command": "rm -rf build", "generation_id": "g1")"),
       {R"(activity cursor:c1 {"tool":"Shell","label":"command 345673bb12e56d5f","may_ask":true})"}},
      {hook("afterShellExecution", R"("command": "rm -rf build", "generation_id": "g1")"),
       {R"(activity cursor:c1 {"tool":"Shell","label":"command 345673bb12e56d5f"})"}},
      {hook("afterAgentResponse", R"("text": "Shall I deploy it?")"),
       {R"(status cursor:c1 {"state":"input_required","summary":"Asks you a question","turn_end":true})"}},
      {hook("stop", R"("status": "completed")"),
       {R"(tasks.updated cursor:c1 {"items":[{"id":"t1","text":"Form","status":"completed"}]})",
        R"(status cursor:c1 {"state":"idle","title":"Login page"})"}},
      {hook("somethingNew"), {R"(unknown cursor:c1 {"hook_event_name":"somethingNew","tool_name":null})"}},
      {hook("sessionEnd", R"("reason": "user_close")"), {R"(session.ended cursor:c1 {"reason":"user_close"})"}},
  };
  for (const Row& row : rows) {
    h.emit(row.payload);
    EXPECT_EQ(h.fresh("cursor-c1"), row.lines) << row.payload;
  }
  // The store is unchanged after every hook has read it.
  before.expect_same(db);
  // The runs must leave no emit.log; if one appears, its contents are printed with the failure.
  EXPECT_FALSE(fs::exists(h.data / "emit.log")) << testsupport::read_file(h.data / "emit.log");
}

TEST(CursorHooks, CommandLineAgentEndToEnd) {
  if (!paths::find_program("perl") || !paths::find_program("ps"))
    GTEST_SKIP() << "perl stands in for the agent, and ps reads its command line";
  Hooks h;
  // Every emit in this test runs as under the command-line agent.
  h.extra["CURSOR_INVOKED_AS"] = "agent";
  fs::path project = h.tmp.path() / "project";
  fs::path chats = cursor::cli_chats(h.home);
  fs::create_directories(project / ".cursor");
  fs::create_directories(h.home / ".cursor");
  // The user config sets allowlist approval and allows Shell(ls*); the project's cli.json adds
  // Shell(make).
  testsupport::write_file(h.home / ".cursor" / "cli-config.json",
                          R"j({"approvalMode": "allowlist", "permissions": {"allow": ["Shell(ls*)"]}})j");
  testsupport::write_file(project / ".cursor" / "cli.json", R"j({"permissions": {"allow": ["Shell(make)"]}})j");
  {
    CliStore root(chats, "a1");
    root.meta(fmt::format(R"({{"latestRootBlobId": "{}", "mode": "plan"}})", root.todos({{"a", "Read", 3}})));
    root.title(R"({"title": "Root chat"})");
    // The subagent chat 51 has only meta, with no blob or title, and it names a1 as parent with
    // toolCallId call1.
    CliStore(chats, "51").meta(
        R"({"subagentInfo": {"parentAgentId": "a1", "toolCallId": "call1", "typeName": "explore"}})");
  }
  auto root_store = Snapshot::of(chats / "ws1" / "a1" / "store.db");
  auto sub_store = Snapshot::of(chats / "ws1" / "51" / "store.db");

  // The workspace root is the project folder, so the project's cli.json joins the user config.
  auto shell = [&](const char* name, const char* command) {
    return fmt::format(
        R"({{"conversation_id": "a1", "hook_event_name": "{}", "command": "{}", "generation_id": "g",
            "workspace_roots": ["{}"]}})",
        name, command, project.string());
  };
  h.emit(R"({"conversation_id": "a1", "hook_event_name": "sessionStart"})");
  EXPECT_EQ(h.fresh("cursor-a1"), std::vector<std::string>{R"(session.started cursor:a1 "Root chat")"});

  struct Row {
    std::vector<std::string> agent_flags;
    const char* hook;
    const char* command;
    std::size_t lines;  // 0: nothing recorded
    const char* first;
  };
  // With --force nothing is recorded, and --auto-review records only may_ask activity. With no
  // flags, a command outside the allowlist asks for approval before it runs and records Shell
  // activity after. "ls -la" and "make" are allowed and record nothing, but "ls | wc" is still
  // recorded under other flags.
  const Row rows[] = {
      {{"--force"}, "beforeShellExecution", "git push", 0, ""},
      {{"--force"}, "afterShellExecution", "git push", 0, ""},
      {{"--auto-review"}, "beforeShellExecution", "git push", 1, R"("may_ask":true)"},
      {{"--auto-review"}, "afterShellExecution", "git push", 1, R"("tool":"Shell")"},
      {{}, "beforeShellExecution", "git push", 1, R"("summary":"Waiting for your approval to run a command")"},
      {{}, "afterShellExecution", "git push", 1, R"("tool":"Shell")"},
      {{}, "beforeShellExecution", "ls -la", 0, ""},
      {{}, "beforeShellExecution", "make", 0, ""},
      {{}, "afterShellExecution", "make", 0, ""},
      {{"--model", "x"}, "beforeShellExecution", "ls | wc", 1, R"("may_ask":true)"},
  };
  for (const Row& row : rows) {
    h.emit_under_agent(row.agent_flags, shell(row.hook, row.command));
    auto lines = h.fresh("cursor-a1");
    std::string where = fmt::format("{} {} {}", fmt::join(row.agent_flags, " "), row.hook, row.command);
    // ASSERT stops the test at the first wrong count, so lines[0] below exists whenever row.lines
    // is above 0.
    ASSERT_EQ(lines.size(), row.lines) << where;
    if (row.lines > 0) {
      // Only a fragment of the first line is checked, since the full line carries the command
      // label.
      EXPECT_NE(lines[0].find(row.first), std::string::npos) << where << ": " << lines[0];
    }
  }

  // The subagent chat writes into the root chat's log.
  h.emit(R"({"conversation_id": "51", "hook_event_name": "preToolUse", "tool_name": "Task", "tool_use_id": "u9"})");
  // The subagent's first preToolUse announces it under the root before its own spawn request, both
  // in the root's log.
  EXPECT_EQ(h.fresh("cursor-a1"),
            (std::vector<std::string>{
                R"(agent.spawned cursor:a1/call1 <cursor:a1 {"agent_type":"explore","call_id":"call1"})",
                R"(spawn.requested cursor:a1/call1 {"call_id":"u9","kind":"agent","background":false})"}));
  h.emit(R"({"conversation_id": "a1", "hook_event_name": "stop"})");
  // The root's stop gives its tasks, then plan mode, then the titled idle status.
  EXPECT_EQ(h.fresh("cursor-a1"),
            (std::vector<std::string>{
                R"(tasks.updated cursor:a1 {"items":[{"id":"a","text":"Read","status":"completed"}]})",
                R"(activity cursor:a1 {"tool":"Plan mode"})",
                R"(status cursor:a1 {"state":"idle","title":"Root chat"})"}));
  // The subagent never got a log of its own.
  EXPECT_FALSE(fs::exists(h.data / "events" / "cursor-51.jsonl"));
  // Both chat stores are unchanged, so the hooks only read them.
  root_store.expect_same(chats / "ws1" / "a1" / "store.db");
  sub_store.expect_same(chats / "ws1" / "51" / "store.db");
  EXPECT_FALSE(fs::exists(h.data / "emit.log")) << testsupport::read_file(h.data / "emit.log");
}

// A store that a writer holds locked is given up after the busy time-out:
// the turn still ends, only without the task list.
TEST(CursorHooks, LockedStoreOnlyDropsWhatItHolds) {
  Hooks h;
  fs::path db = cursor::app_store(h.home);
  // app stays open for the whole test, so the transaction begun below lasts while the stop hook
  // runs.
  AppDb app(db);
  app.header("c1", R"({"name": "Locked"})")
      .kv("composerData:c1", R"({"todos": [{"id": "t1", "content": "Form", "status": "pending"}]})");
  h.emit(hook("sessionStart"));
  // Discards the session start lines so the next fresh call shows only the stop's drafts.
  h.fresh("cursor-c1");
  // The exclusive transaction with a pending write holds the store locked while stop runs.
  app.exec("begin exclusive; update composerHeaders set value = '{}'");
  h.emit(hook("stop"));
  // Stop still yields the idle status, but without the title or the task list it would have read
  // from the store.
  EXPECT_EQ(h.fresh("cursor-c1"), std::vector<std::string>{R"(status cursor:c1 {"state":"idle"})"});
  // Rolling back releases the lock and restores the header written above.
  app.exec("rollback");
}

}  // namespace
