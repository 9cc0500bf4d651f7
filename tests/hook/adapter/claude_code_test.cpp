/*
 * Tests the claude-code adapter, from hook payload to drafts and on to the event log. Most tests
 * go through translate, which builds a fresh ClaudeCode and converts one parsed payload. It
 * renders each Draft with show as "node [< parent] type data", so a whole expectation is one
 * string and expect_all compares lists of them. Transcript tests call title_in,
 * background_commands_running, title_of and saved_title directly, on real files in a TempDir or
 * through FakeFiles, whose reads can be cut into small pieces. Other tests fork a child, to
 * measure the peak memory of the emit command or to bound reading a device under time and memory
 * limits. A last one replays a whole session through Sandbox's emit and compares the event log it
 * writes, line by line.
 */
#include "hook/adapter/claude_code.hpp"
#include "hook/adapter/claude_code_internal.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_files.hpp"
#include "support.hpp"
#include "support/sandbox.hpp"
#include "support/sanitizers.hpp"

namespace {

namespace cc = adapter::claude_code;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Reports invalid fixture JSON with its text and returns a default value, so the caller's
// expectations still run.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A draft as one line: "node [< parent] type data".
std::string show(const adapter::Draft& d) {
  // The parent is shown only when set, so a top-level node renders as "node type data".
  std::string out = d.node;
  if (d.parent) out += " < " + *d.parent;
  return fmt::format("{} {} {}", out, d.payload.type_name(), json::dump(d.payload.to_data()));
}

// The drafts of a payload joined by " | ", or "error: ..." for a failure.
std::string translate(const std::string& payload, bool capture = false) {
  // A ClaudeCode built per call carries no state between payloads. capture decides whether text
  // kept only on request, such as message bodies and agent summaries, appears.
  adapter::ClaudeCode claude;
  auto result = claude.translate(parse(payload), capture);
  // Errors become strings so failures and successes share one expected column; an empty string
  // means success with no drafts.
  if (!result) return "error: " + result.error();
  std::string out;
  for (const auto& d : result->drafts) out += (out.empty() ? "" : " | ") + show(d);
  return out;
}

struct Case {
  std::string payload;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases, bool capture = false) {
  // The payload is printed with each mismatch because the expected strings alone don't say which
  // row failed.
  for (const Case& c : cases) EXPECT_EQ(translate(c.payload, capture), c.expected) << c.payload;
}

// A payload of session S1 with `fields` (JSON members, without braces).
std::string s1(const std::string& fields) { return R"({"session_id":"S1",)" + fields + "}"; }

TEST(ClaudeCodeTranslate, SessionsNodesAndUnknownHooks) {
  // session_id must be a non-empty string. A SessionStart with a cursor_version key, even a null
  // one, yields no drafts. An unrecognised or lowercase hook name becomes an unknown draft
  // carrying hook_event_name and tool_name, null when absent. A non-empty agent_id moves Stop and
  // unknown events to node S1/A1, but UserPromptSubmit and SessionEnd stay on the session node.
  // SubagentStart needs an agent_id and names the session as parent. An empty cwd is left out.
  expect_all({
      {R"({"hook_event_name":"Stop"})", "error: payload has no session_id"},
      {R"({"session_id":"","hook_event_name":"Stop"})", "error: payload has no session_id"},
      {R"({"session_id":7,"hook_event_name":"Stop"})", "error: payload has no session_id"},
      {s1(R"("hook_event_name":"SessionStart","cursor_version":null)"), ""},
      {s1(R"("hook_event_name":"stop")"),
       R"(claude-code:S1 unknown {"hook_event_name":"stop","tool_name":null})"},
      {s1(R"("agent_id":"A1","tool_name":"Bash")"),
       R"(claude-code:S1/A1 unknown {"hook_event_name":"","tool_name":"Bash"})"},
      {s1(R"("hook_event_name":"SessionStart","cwd":"/w","source":"resume","transcript_path":"/nonexistent/t.jsonl")"),
       R"(claude-code:S1 session.started {"cwd":"/w","source":"resume","transcript_path":"/nonexistent/t.jsonl"})"},
      {s1(R"("hook_event_name":"SessionStart","cwd":"")"), R"(claude-code:S1 session.started {})"},
      {s1(R"("hook_event_name":"UserPromptSubmit","agent_id":"A1")"),
       R"(claude-code:S1 status {"state":"working"})"},
      {s1(R"("hook_event_name":"Stop","agent_id":"")"), R"(claude-code:S1 status {"state":"idle"})"},
      {s1(R"("hook_event_name":"Stop","agent_id":"A1","transcript_path":"/nonexistent")"),
       R"(claude-code:S1/A1 status {"state":"idle"})"},
      {s1(R"("hook_event_name":"SessionEnd","reason":"logout","agent_id":"A1")"),
       R"(claude-code:S1 session.ended {"reason":"logout"})"},
      {s1(R"("hook_event_name":"SessionEnd")"), R"(claude-code:S1 session.ended {})"},
      {s1(R"("hook_event_name":"SubagentStart","agent_id":"")"), "error: SubagentStart has no agent_id"},
      {s1(R"("hook_event_name":"SubagentStop")"), "error: SubagentStop has no agent_id"},
      {s1(R"("hook_event_name":"SubagentStart","agent_id":"A1","agent_type":"Explore")"),
       R"(claude-code:S1/A1 < claude-code:S1 agent.spawned {"agent_type":"Explore"})"},
      {s1(R"("hook_event_name":"SubagentStart","agent_id":"A1")"),
       R"(claude-code:S1/A1 < claude-code:S1 agent.spawned {})"},
      {R"({"session_id":"a/b c","hook_event_name":"SessionEnd"})", R"(claude-code:a/b c session.ended {})"},
  });
  adapter::ClaudeCode claude;
  // The node keeps the session id as it is, but the log key replaces '/' and the space with '_',
  // so "a/b c" gives "claude-code-a_b_c". A cursor_version string yields no drafts even with no
  // hook name.
  auto result = claude.translate(parse(R"({"session_id":"a/b c","cursor_version":"1.2"})"), false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->log_key, "claude-code-a_b_c");
  EXPECT_TRUE(result->drafts.empty());
}

TEST(ClaudeCodeTranslate, ToolCalls) {
  // pre builds a PreToolUse payload for S1. rest is spliced in raw after the tool name, so it must
  // start with a comma when it is not empty.
  auto pre = [](const std::string& tool, const std::string& rest) {
    return s1(R"("hook_event_name":"PreToolUse","tool_name":")" + tool + "\"" + rest);
  };
  // Common prefix of spawn drafts on the session node.
  const std::string spawn = R"(claude-code:S1 spawn.requested )";
  // A Bash call becomes a session spawn only when it has a tool_use_id and its command launches a
  // known agent. A trailing '&' or run_in_background sets background, a "kestrune run --" prefix
  // sets run and names the wrapped agent, and description becomes purpose. Task and Agent become
  // agent spawns, where a non-boolean run_in_background counts as false and empty strings are
  // dropped. AskUserQuestion summarises only the first entry's question, counting every entry. If
  // the first entry has no question, the generic summary is used.
  expect_all({
      {pre("Bash", R"(,"tool_use_id":"t1","tool_input":{"command":"claude -p hi","description":"Ask Claude"})"),
       spawn + R"({"call_id":"t1","kind":"session","agent_type":"claude","purpose":"Ask Claude","background":false,"run":false})"},
      {pre("Bash", R"(,"tool_use_id":"t1","tool_input":{"command":"claude -p hi &"})"),
       spawn + R"({"call_id":"t1","kind":"session","agent_type":"claude","background":true,"run":false})"},
      {pre("Bash", R"(,"tool_use_id":"t1","tool_input":{"command":"claude -p hi","run_in_background":true})"),
       spawn + R"({"call_id":"t1","kind":"session","agent_type":"claude","background":true,"run":false})"},
      {pre("Bash", R"(,"tool_use_id":"t1","tool_input":{"command":"kestrune run -- codex exec fix"})"),
       spawn + R"({"call_id":"t1","kind":"session","agent_type":"codex","background":false,"run":true})"},
      {pre("Bash", R"(,"tool_use_id":"t1","tool_input":{"command":"ls"})"), ""},
      {pre("Bash", R"(,"tool_input":{"command":"claude -p hi"})"), ""},
      {pre("Task", R"(,"tool_input":{"subagent_type":"Explore"})"), ""},
      {pre("Task", R"(,"tool_use_id":"t2","agent_id":"A1","tool_input":{"subagent_type":"","description":"","run_in_background":"true"})"),
       R"(claude-code:S1/A1 spawn.requested {"call_id":"t2","kind":"agent","background":false})"},
      {pre("Agent", R"(,"tool_use_id":"t2","tool_input":{"subagent_type":"Explore","description":"Look","run_in_background":true})"),
       spawn + R"({"call_id":"t2","kind":"agent","agent_type":"Explore","purpose":"Look","background":true})"},
      {pre("ExitPlanMode", ""),
       R"(claude-code:S1 status {"state":"input_required","summary":"Plan ready for your review"})"},
      {pre("AskUserQuestion", R"(,"tool_input":{"questions":[{"question":"Which one?"}]})"),
       R"(claude-code:S1 status {"state":"input_required","summary":"Asks: Which one?"})"},
      {pre("AskUserQuestion", R"(,"tool_input":{"questions":[{"question":"A?"},{},{"question":"C?"}]})"),
       R"(claude-code:S1 status {"state":"input_required","summary":"Asks 3 questions: A?"})"},
      {pre("AskUserQuestion", R"(,"tool_input":{"questions":[{"header":"x"},{"question":"B?"}]})"),
       R"(claude-code:S1 status {"state":"input_required","summary":"Asks you a question"})"},
      {pre("AskUserQuestion", ""),
       R"(claude-code:S1 status {"state":"input_required","summary":"Asks you a question"})"},
      {pre("Read", R"(,"tool_use_id":"t3")"), ""},
  });
  // Long purposes and questions are cut to 200 characters.
  std::string long_text(300, 'q');
  // 199 letters plus the ellipsis make the 200. The ellipsis is one character but several bytes in
  // UTF-8, so the limit counts characters, and it applies to summaries and purposes alike.
  auto cut = std::string(199, 'q') + "…";
  EXPECT_EQ(translate(pre("AskUserQuestion", R"(,"tool_input":{"questions":[{"question":")" + long_text + "\"}]}")),
            R"(claude-code:S1 status {"state":"input_required","summary":"Asks: )" + cut + "\"}");
  EXPECT_EQ(translate(pre("Task", R"(,"tool_use_id":"t","tool_input":{"description":")" + long_text + "\"}")),
            spawn + R"({"call_id":"t","kind":"agent","purpose":")" + cut + R"(","background":false})");
}

TEST(ClaudeCodeTranslate, ToolResults) {
  // Same shape as pre, for PostToolUse.
  auto post = [](const std::string& tool, const std::string& rest) {
    return s1(R"("hook_event_name":"PostToolUse","tool_name":")" + tool + "\"" + rest);
  };
  expect_all({
      {post("Bash", R"(,"tool_use_id":"t1","tool_input":{"command":"nohup claude -p hi &"})"),
       R"(claude-code:S1 spawn.returned {"call_id":"t1"})"},
      {post("Bash", R"(,"tool_use_id":"t1","tool_input":{"command":"ls"})"), ""},
      {post("Task", R"(,"tool_use_id":"t2","agent_id":"A1","tool_response":{"agentId":"ag/1","status":"whatever"})"),
       R"(claude-code:S1/A1 spawn.returned {"call_id":"t2","child":"claude-code:S1/ag/1","outcome":"whatever"})"},
      {post("Agent", R"(,"tool_use_id":"t2")"), R"(claude-code:S1 spawn.returned {"call_id":"t2"})"},
      {post("Agent", R"(,"tool_response":{"agentId":"x"})"), ""},
      {post("ExitPlanMode", ""), R"(claude-code:S1 status {"state":"working"})"},
      {post("AskUserQuestion", R"(,"agent_id":"A1")"), R"(claude-code:S1/A1 status {"state":"working"})"},
      {post("TodoWrite", R"(,"tool_input":{"todos":[)"
                         R"({"content":"One","activeForm":"Doing one","status":"completed"},)"
                         R"({"content":"Two","status":"bogus"},)"
                         R"({"content":"Three","activeForm":"","status":"in_progress"},)"
                         R"({"content":"","status":"pending"},"text",)"
                         R"({"content":" Six ","activeForm":"  ","status":"pending"}]})"),
       R"(claude-code:S1 tasks.updated {"items":[)"
       R"({"id":"1","text":"One","active_text":"Doing one","status":"completed"},)"
       R"({"id":"3","text":"Three","status":"in_progress"},)"
       R"({"id":"6","text":" Six ","active_text":"  ","status":"pending"}]})"},
      {post("TodoWrite", R"(,"tool_input":{"todos":[]})"), R"(claude-code:S1 tasks.updated {"items":[]})"},
      {post("TodoWrite", R"(,"tool_input":{"todos":{"a":1}})"), ""},
      {post("TaskCreate", R"(,"tool_input":{"subject":"Fix","activeForm":"Fixing"},"tool_response":{"task":{"id":"7"}})"),
       R"(claude-code:S1 task.upserted {"id":"7","text":"Fix","active_text":"Fixing","status":"pending"})"},
      {post("TaskCreate", R"(,"tool_input":{"subject":"Fix"},"tool_response":{"task":{"id":7}})"), ""},
      {post("TaskUpdate", R"(,"tool_input":{"taskId":"7","status":"bogus"})"), R"(claude-code:S1 task.upserted {"id":"7"})"},
      {post("TaskUpdate", R"(,"tool_input":{"taskId":"7","status":"in_progress","subject":"Fix it"})"),
       R"(claude-code:S1 task.upserted {"id":"7","text":"Fix it","status":"in_progress"})"},
      {post("TaskUpdate", R"(,"tool_input":{"taskId":"7","status":"deleted","subject":"x"})"),
       R"(claude-code:S1 task.deleted {"id":"7"})"},
      {post("TaskUpdate", R"(,"tool_input":{"status":"completed"})"), ""},
      {post("SendMessage", R"(,"tool_use_id":"t4","tool_input":{"to":"a","recipient":"b","summary":"hi","message":"body"},"tool_response":{"msg_id":"m1"})"),
       R"(claude-code:S1 message.sent {"message_id":"m1","to":"a","summary":"hi"})"},
      {post("SendMessage", R"(,"tool_use_id":"t4","tool_input":{"recipient":"b"})"),
       R"(claude-code:S1 message.sent {"message_id":"t4","to":"b"})"},
      {post("SendMessage", R"(,"tool_input":{"to":"a"})"), ""},
      {post("SendMessage", R"(,"tool_use_id":"t4")"), ""},
      {post("mcp__ccd_session__spawn_task", R"(,"tool_use_id":"t5","tool_input":{"tldr":"Short"})"), ""},
      {post("mcp__ccd_session__spawn_task", R"(,"tool_use_id":"t5","tool_input":{"title":"Side quest","tldr":"Short"})"),
       R"(claude-code:S1 spawn.requested {"call_id":"t5","kind":"session","purpose":"Short","background":true,"run":false,"title":"Side quest"})"},
      {post("Read", R"(,"tool_use_id":"t6")"), ""},
  });
  // Message bodies are kept only when bodies are captured, up to 2,000 characters.
  std::string body(2500, 'b');
  // With capture on, the body appears, cut to 1999 letters plus an ellipsis. The first SendMessage
  // case above has a message but no capture, and its draft has no body.
  EXPECT_EQ(translate(post("SendMessage", R"(,"tool_use_id":"t4","tool_input":{"to":"a","message":")" + body + "\"}"), true),
            R"(claude-code:S1 message.sent {"message_id":"t4","to":"a","body":")" + std::string(1999, 'b') + "…\"}");
}

TEST(ClaudeCodeTranslate, NotificationsAndSubagentEnds) {
  // A real file, because SubagentStop checks agent_transcript_path on disk. background is true
  // unless that file exists or, as the last row shows, the payload carries agent_type and
  // last_assistant_message.
  TempDir tmp;
  write_file(tmp / "agent.jsonl", "{}\n");
  const std::string existing = (tmp / "agent.jsonl").string();
  auto stop = [](const std::string& rest) {
    return s1(R"("hook_event_name":"SubagentStop","agent_id":"A1")" + rest);
  };
  // permission_prompt and elicitation_url_dialog mean input_required, with message as summary when
  // present. idle_prompt means idle, and other or missing notification types give no draft.
  expect_all({
      {s1(R"("hook_event_name":"Notification","notification_type":"permission_prompt","message":"May I?")"),
       R"(claude-code:S1 status {"state":"input_required","summary":"May I?"})"},
      {s1(R"("hook_event_name":"Notification","notification_type":"elicitation_url_dialog","agent_id":"A1")"),
       R"(claude-code:S1/A1 status {"state":"input_required"})"},
      {s1(R"("hook_event_name":"Notification","notification_type":"idle_prompt","agent_id":"A1")"),
       R"(claude-code:S1/A1 status {"state":"idle"})"},
      {s1(R"("hook_event_name":"Notification","notification_type":"auth_success")"), ""},
      {s1(R"("hook_event_name":"Notification","message":"hello")"), ""},
      {stop(""), R"(claude-code:S1/A1 agent.finished {"status":"completed","background":true})"},
      {stop(R"(,"agent_transcript_path":")" + (tmp / "gone.jsonl").string() + "\""),
       R"(claude-code:S1/A1 agent.finished {"status":"completed","background":true})"},
      {stop(R"(,"agent_transcript_path":")" + existing + "\""),
       R"(claude-code:S1/A1 agent.finished {"status":"completed","background":false})"},
      {stop(R"(,"agent_type":"Explore","last_assistant_message":"Done")"),
       R"(claude-code:S1/A1 agent.finished {"status":"completed","background":false})"},
  });
  // With capture on, last_assistant_message becomes the summary; an empty one is left out.
  expect_all({{stop(R"(,"agent_type":"Explore","last_assistant_message":"Done")"),
               R"(claude-code:S1/A1 agent.finished {"status":"completed","summary":"Done","background":false})"},
              {stop(R"(,"agent_type":"Explore","last_assistant_message":"")"),
               R"(claude-code:S1/A1 agent.finished {"status":"completed","background":false})"}},
             /*capture=*/true);
  // A symbolic link to an existing transcript counts; a dangling one doesn't.
  fs::create_symlink(tmp / "agent.jsonl", tmp / "link.jsonl");
  fs::create_symlink(tmp / "gone.jsonl", tmp / "dangling.jsonl");
  // find looks for the background flag in the rendered draft: "false" for the link to an existing
  // file, "true" for the dangling one, so the existence check follows links.
  EXPECT_NE(translate(stop(R"(,"agent_transcript_path":")" + (tmp / "link.jsonl").string() + "\"")).find("false"),
            std::string::npos);
  EXPECT_NE(translate(stop(R"(,"agent_transcript_path":")" + (tmp / "dangling.jsonl").string() + "\"")).find("true"),
            std::string::npos);
}

// A transcript line naming title `t`.
std::string title_line(const std::string& t, const std::string& type = "custom-title") {
  // t is spliced in raw, so JSON escapes in it such as "\\t" are decoded when the line is parsed.
  return R"({"type":")" + type + R"(","customTitle":")" + t + R"(","sessionId":"S1"})";
}

TEST(ClaudeCodeTranscript, TitleIn) {
  struct TitleCase {
    std::string text;
    std::optional<std::string> title;
  };
  // title_in keeps the last custom-title line with a non-blank string title and trims blanks,
  // escaped ones included. It accepts CRLF endings, ignores other line types, nested objects,
  // non-string titles and broken lines, and cuts long titles to 200 characters.
  const TitleCase cases[] = {
      {title_line("First") + "\n" + title_line("  Second\\t") + "\n{\"type\":\"user\"}\n", "Second"},
      {title_line("First") + "\r\n" + title_line("Second") + "\r\n", "Second"},
      // A blank later title does not hide an earlier one.
      {title_line("First") + "\n" + title_line(" \\u3000 ") + "\n", "First"},
      {title_line("Named", "summary") + "\n", std::nullopt},
      {R"({"type":"custom-title","customTitle":7})", std::nullopt},
      // The last of two "customTitle" keys counts, as in the built value.
      {R"({"type":"custom-title","customTitle":"a","customTitle":"b"})", "b"},
      {R"({"type":"custom-title","customTitle":"a","customTitle":null})", std::nullopt},
      {R"({"type":"custom-title","customTitle":"broken)" "\n", std::nullopt},
      {R"({"message":{"type":"custom-title","customTitle":"nested"}})", std::nullopt},
      {title_line(std::string(300, 't')), std::string(199, 't') + "…"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::title_in(c.text), c.title) << c.text;
}

TEST(ClaudeCodeTranscript, BackgroundCommands) {
  const std::string started = R"({"type":"user","toolUseResult":{"backgroundTaskId":"bt1"}})";
  const std::string notice = R"({"type":"user","message":{"content":"<task-notification><task-id>bt1</task-id> done"}})";
  struct BgCase {
    std::string text;
    bool running;
  };
  // Running means some line's top-level toolUseResult has a non-empty backgroundTaskId, with no
  // text anywhere of the form <task-id>ID</task-id> for exactly that id. The notice is matched as
  // raw text, even outside JSON, but spaces or a newline inside the tags defeat it. The id counts
  // only in a parsed line, where a later duplicate toolUseResult hides it.
  const BgCase cases[] = {
      {started + "\n", true},
      {started + "\n" + notice + "\n", false},
      {notice + "\n" + started, false},  // the order of the lines doesn't matter
      {started + "\nplain text <task-id>bt1</task-id>\n", false},
      {started + "\n<task-id> bt1 </task-id>\n", true},
      {started + "\n<task-id>bt1\n</task-id>\n", true},
      {started + "\n<task-id>x</task-id><task-id>bt1</task-id>\n", false},
      {started + "\n" + R"({"toolUseResult":{"backgroundTaskId":"bt2"}})" + "\n" + notice, true},
      {R"({"backgroundTaskId":"bt1"})" "\n", false},
      {R"({"toolUseResult":{"backgroundTaskId":""}})" "\n", false},
      {R"({"toolUseResult":{"backgroundTaskId":"bt1"},"toolUseResult":{}})" "\n", false},
      {R"({"toolUseResult":{"backgroundTaskId":"bt1"} broken)" "\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::background_commands_running(c.text), c.running) << c.text;
}

TEST(ClaudeCodeTranslate, ExtraAgentProgramsAreReadAtEveryCall) {
  auto bash = [](const std::string& command) {
    return parse(R"({"tool_input":{"command":")" + command + "\"}}");
  };
  using adapter::shell::Launch;
  // Starts with the variable unset, so only built-in agent names are recognised.
  testsupport::ScopedEnv env("KESTRUNE_AGENT_COMMANDS", std::nullopt);
  EXPECT_EQ(cc::launch_in_command(bash("mybot go &")), std::nullopt);
  // Names are split on commas and trimmed of spaces; the same adapter code now recognises mybot
  // with no new setup.
  env.set("KESTRUNE_AGENT_COMMANDS", " other , mybot");
  EXPECT_EQ(cc::launch_in_command(bash("mybot go &")), (Launch{"mybot", true, false}));
  // A value that is not valid UTF-8 counts as unset.
  env.set("KESTRUNE_AGENT_COMMANDS", "mybot,\xff");
  // With the whole value rejected, even the valid entry mybot is unknown, while the built-in
  // claude still is.
  EXPECT_EQ(cc::launch_in_command(bash("mybot go")), std::nullopt);
  EXPECT_EQ(cc::launch_in_command(bash("claude")), (Launch{"claude", false, false}));
  // The command must be a string under tool_input; an array, or a command at the top level, is
  // ignored.
  EXPECT_EQ(cc::launch_in_command(parse(R"({"tool_input":{"command":["claude"]}})")), std::nullopt);
  EXPECT_EQ(cc::launch_in_command(parse(R"({"command":"claude"})")), std::nullopt);
}

TEST(ClaudeCodeTranscript, TodoItemsAndTaskStatus) {
  EXPECT_TRUE(cc::todo_items(parse(R"({"content":"x","status":"pending"})")).empty());
  EXPECT_EQ(event::task_status_from("in_progress"), event::TaskStatus::InProgress);
  EXPECT_EQ(event::task_status_from("In_Progress"), std::nullopt);
  auto items = cc::todo_items(parse(R"([{"content":")" + std::string(250, 'c') + R"(","status":"pending"}])"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, std::string(199, 'c') + "…");
}

/// A transcript file with a saved-title folder beside it.
struct Transcript {
  TempDir tmp;
  // The saved title lives in a folder named after the transcript's stem, S1, beside S1.jsonl.
  fs::path path = tmp / "S1.jsonl";

  void write(const std::string& text) const { write_file(path, text); }
  void save_title(const std::string& json) const {
    fs::create_directories(tmp / "S1");
    write_file(tmp / "S1" / "custom-title.json", json);
  }
  std::string payload(const std::string& hook) const {
    // A hook payload for S1 whose transcript_path points at this file.
    return s1(R"("hook_event_name":")" + hook + R"(","transcript_path":")" + path.string() + "\"");
  }
};

TEST(ClaudeCodeTranscript, TitlesFromTailAndSavedFile) {
  // The adapter reads Claude Code's files through the fake.
  testsupport::FakeFiles files;
  // These paths exist only in files.files, which the adapter built on files reads instead of the
  // disk.
  const fs::path transcript = "/c/S1.jsonl", saved = "/c/S1/custom-title.json";
  adapter::ClaudeCode claude(files);
  auto hook = [&](const std::string& name) {
    auto result = claude.translate(
        parse(s1(R"("hook_event_name":")" + name + R"(","transcript_path":"/c/S1.jsonl")")), false);
    return result && result->drafts.size() == 1 ? show(result->drafts[0]) : "none";
  };
  // The title line lies more than 256 KiB before the end.
  std::string filler;
  while (filler.size() < cc::title_tail + 1000) filler += R"({"type":"assistant","text":")" + std::string(1000, 'f') + "\"}\n";
  files.files[transcript] = title_line("Early") + "\n" + filler;
  // With the title outside the tail and no saved file, title_of finds nothing; once the saved file
  // is added, its trimmed title counts.
  EXPECT_EQ(cc::title_of(transcript, files), std::nullopt);
  files.files[saved] = R"({"customTitle":"  Saved  "})";
  EXPECT_EQ(cc::title_of(transcript, files), "Saved");
  // UserPromptSubmit takes title_of's answer. Stop reads the whole transcript line by line, so it
  // still finds Early past the tail, ahead of the saved title.
  EXPECT_EQ(hook("UserPromptSubmit"), R"(claude-code:S1 status {"state":"working","title":"Saved"})");
  EXPECT_EQ(hook("Stop"), R"(claude-code:S1 status {"state":"idle","title":"Early"})");

  // Within the tail, the transcript's title wins over the saved one.
  files.files[transcript] = filler + title_line("Late") + "\n";
  EXPECT_EQ(cc::title_of(transcript, files), "Late");
  // SessionStart takes its title from title_of, here from the tail.
  EXPECT_EQ(hook("SessionStart"),
            R"(claude-code:S1 session.started {"title":"Late","transcript_path":"/c/S1.jsonl"})");

  // Without a transcript, the saved title still counts; a broken or blank one doesn't.
  files.files.erase(transcript);
  EXPECT_EQ(cc::title_of(transcript, files), "Saved");
  EXPECT_EQ(hook("Stop"), R"(claude-code:S1 status {"state":"idle","title":"Saved"})");
  // Each bad file gives no saved title: a blank title, a number, an array, or broken JSON.
  for (const std::string bad : {R"({"customTitle":" "})", R"({"customTitle":5})", R"(["x"])", "{"}) {
    files.files[saved] = bad;
    EXPECT_EQ(cc::saved_title(transcript, files), std::nullopt) << bad;
  }

  // Lines that run across reads of any size are read whole.
  files.files[transcript] = title_line("Old") + "\r\n" +
                            R"({"type":"user","toolUseResult":{"backgroundTaskId":"bt1"}})" "\n" +
                            title_line("Current") + "\n";
  // piece sets how many bytes each fake read returns, so line ends fall at every offset. Stop
  // still sees the unfinished bt1, and so reports working, and still takes the last title past the
  // earlier CRLF.
  for (std::size_t piece : {1u, 2u, 7u, 64u}) {
    files.piece = piece;
    EXPECT_EQ(hook("Stop"), R"(claude-code:S1 status {"state":"working","title":"Current"})") << piece;
  }
}

TEST(ClaudeCodeTranscript, StopReadsTheWholeTranscriptLineByLine) {
  Transcript t;
  // Lines of every length around the read size, so that lines run across
  // the reads at every kind of place; the command line itself is longer than
  // one read.
  std::string text = title_line("Old") + "\r\n";
  // Empty and one-byte texts between long ones put line ends before, on and after read boundaries.
  for (std::size_t n : {65'000u, 65'536u, 1u, 70'000u, 0u, 131'072u})
    text += R"({"type":"assistant","text":")" + std::string(n, 'x') + "\"}\n";
  text += R"({"type":"user","toolUseResult":{"backgroundTaskId":"bt1","stdout":")" +
          std::string(200'000, 'o') + "\"}}\r\n";
  text += std::string(300'000, 'z') + "\n";  // no JSON: skipped
  text += title_line("Current") + "\n";
  t.write(text);
  // Reading the whole text at once gives the reference answer, so a different Stop result below
  // points at the line-by-line reader.
  ASSERT_TRUE(cc::background_commands_running(*store::read_text(t.path)));
  EXPECT_EQ(translate(t.payload("Stop")), R"(claude-code:S1 status {"state":"working","title":"Current"})");
  // insert(1, …) puts notification_type right after the opening brace. While bt1 runs, an
  // idle_prompt also reports working.
  EXPECT_EQ(translate(t.payload("Notification").insert(1, R"("notification_type":"idle_prompt",)")),
            R"(claude-code:S1 status {"state":"working","title":"Current"})");

  // The notice ends the command; a last line without a newline counts too,
  // and invalid UTF-8 elsewhere on it changes nothing.
  t.write(text + "\xff <task-id>bt1</task-id>");
  EXPECT_EQ(translate(t.payload("Stop")), R"(claude-code:S1 status {"state":"idle","title":"Current"})");

  // A transcript that can't be read (a folder in its place) leaves the
  // status idle and the title to the saved file.
  fs::remove(t.path);
  fs::create_directories(t.path);
  t.save_title(R"({"customTitle":"Saved"})");
  EXPECT_EQ(translate(t.payload("Stop")), R"(claude-code:S1 status {"state":"idle","title":"Saved"})");
}

// Runs `kestrune emit --provider claude-code` with the file `input` on its
// standard input; returns the peak resident size of its process in KiB.
long emit_peak_kib(const fs::path& input, const std::map<std::string, std::string>& env) {
  // envp points into env_text, which stays alive in this frame until execve has copied it.
  std::vector<std::string> env_text = testsupport::clean_env(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {testsupport::program(), "emit", "--provider", "claude-code", nullptr};
  // fork, not posix_spawn: a vfork-style child would report this process's peak.
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdin comes from the input file and stdout and stderr go to /dev/null. A setup
    // or exec failure exits non-zero, so the status check below fails.
    int in = open(input.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || dup2(in, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execve(testsupport::program(), const_cast<char**>(argv), envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the child's own resource usage; -1 reports a failed fork or wait.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return usage.ru_maxrss;
}

// A Stop reads the whole transcript, which grows for as long as the session
// lives: the hook process must hold one line at a time, not the file.
TEST(ClaudeCodeTranscript, StopHoldsOneLineAtATime) {
  TempDir tmp;
  const fs::path data = tmp / "data", transcript = tmp / "S1.jsonl", payload = tmp / "stop.json";
  const std::map<std::string, std::string> env = {{"KESTRUNE_HOME", data.string()},
                                                  {"HOME", tmp.path().string()}};
  write_file(payload, R"({"session_id":"S1","hook_event_name":"Stop","transcript_path":")" +
                          transcript.string() + "\"}");
  auto write_transcript = [&](std::size_t bytes) {
    std::ofstream out(transcript, std::ios::binary | std::ios::trunc);
    out << R"({"type":"user","toolUseResult":{"backgroundTaskId":"bt1"}})" "\n";
    const std::string line = R"({"type":"assistant","text":")" + std::string(4000, 'x') + "\"}\n";
    for (std::size_t written = 0; written < bytes; written += line.size()) out << line;
    out << title_line("Big") << "\n";
  };
  // The baseline has the bt1 line and the title but no filler, so the difference isolates the cost
  // of 64 MiB of 4000-character lines.
  write_transcript(0);
  const long small = emit_peak_kib(payload, env);
  write_transcript(64u << 20);
  const long big = emit_peak_kib(payload, env);
  ASSERT_GT(small, 0);
  // 16 * 1024 KiB is 16 MiB, a quarter of the file, so holding the file whole would exceed it.
  EXPECT_LT(big - small, 16 * 1024) << "KiB more for a 64 MiB transcript";
  const auto lines = testsupport::lines_of(read_file(data / "events" / "claude-code-S1.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  // The second log line is the Stop's status: working, because bt1 never ends, and titled from the
  // last line.
  EXPECT_NE(lines[1].find(R"("data":{"state":"working","title":"Big"})"), std::string::npos) << lines[1];
}

TEST(ClaudeCodeTranscript, AFifoInTheTranscriptsPlaceDoesNotHang) {
  Transcript t;
  // Under POSIX, opening a FIFO for reading blocks while no writer has it open.
  ASSERT_EQ(mkfifo(t.path.c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] {
    return translate(t.payload("Stop")) + " / " + translate(t.payload("UserPromptSubmit"));
  });
  // hung is recorded first, so that freeing blocked readers afterwards can't hide a hang.
  bool hung = done.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  // Should the readers block in open, a writer coming and going frees them.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int fd = open(t.path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  EXPECT_FALSE(hung);
  // Both hooks answer as for an unreadable transcript: Stop idle, UserPromptSubmit working, and no
  // title.
  EXPECT_EQ(done.get(), R"(claude-code:S1 status {"state":"idle"} / claude-code:S1 status {"state":"working"})");
}

// A device that never ends in a transcript's place must not keep the hook
// reading (and filling memory) for ever. Run in a child process, limited in
// time and memory, so that a regression fails instead of hanging the tests.
TEST(ClaudeCodeTranscript, ADeviceInTheTranscriptsPlaceIsNotRead) {
  SKIP_UNDER_SANITIZERS("AddressSanitizer maps terabytes of shadow memory, past any address-space limit");
  const std::string payload = R"({"session_id":"S1","transcript_path":"/dev/zero","hook_event_name":")";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // alarm ends the child after 20 seconds if a read never stops. The 1 GiB address-space limit
    // makes endless buffering fail instead of filling memory.
    alarm(20);
    rlimit memory{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &memory);
    // read_tail and read_text must refuse the device outright, while translate answers as for an
    // unreadable transcript and still passes the path through.
    bool ok = store::read_tail("/dev/zero", 16) == std::nullopt &&
              store::read_text("/dev/zero") == std::nullopt &&
              translate(payload + R"(Stop"})") == R"(claude-code:S1 status {"state":"idle"})" &&
              translate(payload + R"(SessionStart"})") ==
                  R"(claude-code:S1 session.started {"transcript_path":"/dev/zero"})";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// The log line of an event with its id and time left empty.
std::string logged(const std::string& type, const std::string& node, const std::string& data,
                   const std::string& parent = "") {
  // The parent member comes right after node. Lines are compared as text, so member order matters.
  std::string p = parent.empty() ? "" : R"(,"parent":")" + parent + "\"";
  return R"({"v":1,"id":"","ts":"","type":")" + type + R"(","node":")" + node + "\"" + p +
         R"(,"source":{"provider":"claude-code","adapter":"claude-code@1"},"data":)" + data + "}";
}

TEST(ClaudeCodeSession, AWholeSessionThroughTheHookPath) {
  testsupport::Sandbox box;
  const fs::path& data = box.data;
  const fs::path transcript = box.tmp / "S1.jsonl";
  const std::string tp = transcript.string();
  write_file(transcript, title_line("Fix the parser") + "\n");
  // Every payload shares session, transcript and cwd, and each emit must exit 0 with nothing on
  // stdout or stderr.
  auto hook = [&](const std::string& fields, std::map<std::string, std::string> env = {}) {
    std::string payload = R"({"session_id":"S1","transcript_path":")" + tp + R"(","cwd":"/w",)" + fields + "}";
    auto r = box.emit("claude-code", payload, std::move(env));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "") << payload;
  };
  hook(R"("hook_event_name":"SessionStart","source":"startup")");
  hook(R"("hook_event_name":"UserPromptSubmit","prompt":"fix it")");
  hook(R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"b1",)"
       R"("tool_input":{"command":"env X=1 claude -p 'review' &","description":"Ask for a review"})");
  hook(R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_use_id":"b1",)"
       R"("tool_input":{"command":"env X=1 claude -p 'review' &"},"tool_response":{"stdout":""})");
  // A Read call logs nothing: no draft is expected for it.
  hook(R"("hook_event_name":"PreToolUse","tool_name":"Read","tool_use_id":"r1","tool_input":{"file_path":"/w/a"})");
  // mybot is found behind "kestrune run --" and "sudo -u ci", and in the next call after "cd /w
  // &&". Each time it is found only because that call's environment lists it.
  hook(R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"b2",)"
       R"("tool_input":{"command":"kestrune run -- sudo -u ci mybot --task x","run_in_background":true})",
       {{"KESTRUNE_AGENT_COMMANDS", "mybot"}});
  hook(R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"b3",)"
       R"("tool_input":{"command":"cd /w && mybot --task y"})",
       {{"KESTRUNE_AGENT_COMMANDS", " other, mybot "}});
  hook(R"("hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_use_id":"q1",)"
       R"("tool_input":{"questions":[{"question":"Which parser?"}]})");
  hook(R"("hook_event_name":"PostToolUse","tool_name":"AskUserQuestion","tool_use_id":"q1")");
  hook(R"("hook_event_name":"PreToolUse","tool_name":"Task","tool_use_id":"t1",)"
       R"("tool_input":{"subagent_type":"Explore","description":"Find callers"})");
  hook(R"("hook_event_name":"SubagentStart","agent_id":"A1","agent_type":"Explore")");
  hook(R"("hook_event_name":"Notification","agent_id":"A1","notification_type":"permission_prompt","message":"Allow grep?")");
  // Capture is on only for this hook, so only this event keeps its summary, "Found 3".
  hook(R"("hook_event_name":"SubagentStop","agent_id":"A1","agent_type":"Explore","last_assistant_message":"Found 3")",
       {{"KESTRUNE_CAPTURE_BODIES", "1"}});
  hook(R"("hook_event_name":"PostToolUse","tool_name":"Task","tool_use_id":"t1",)"
       R"("tool_response":{"agentId":"A1","status":"completed"})");
  hook(R"("hook_event_name":"PostToolUse","tool_name":"TodoWrite","tool_input":{"todos":[)"
       R"({"content":"Read","activeForm":"Reading","status":"completed"},)"
       R"({"content":"Fix","activeForm":"Fixing","status":"in_progress"}]})");
  // A background command is still running when the turn stops ...
  write_file(transcript, read_file(transcript) +
                             R"({"type":"user","toolUseResult":{"backgroundTaskId":"bt1"}})" "\n");
  // bt1 has no notice yet, so this Stop logs working, with the title.
  hook(R"("hook_event_name":"Stop","stop_hook_active":false)");
  // ... and its end notice comes before the session goes idle.
  write_file(transcript, read_file(transcript) + "<task-id>bt1</task-id>\n");
  // With the notice written, idle_prompt logs idle.
  hook(R"("hook_event_name":"Notification","notification_type":"idle_prompt","message":"Waiting")");
  // PreCompact is not handled, so it is logged as unknown with a null tool_name.
  hook(R"("hook_event_name":"PreCompact","trigger":"auto")");
  hook(R"("hook_event_name":"SessionEnd","reason":"prompt_input_exit")");

  const std::string s = "claude-code:S1", a = "claude-code:S1/A1";
  // After AskUserQuestion the status is working without a title. Only UserPromptSubmit, Stop and
  // idle_prompt statuses carry the transcript title.
  const std::vector<std::string> expected = {
      logged("session.started", s,
             R"({"cwd":"/w","source":"startup","title":"Fix the parser","transcript_path":")" + tp + "\"}"),
      logged("status", s, R"({"state":"working","title":"Fix the parser"})"),
      logged("spawn.requested", s,
             R"({"call_id":"b1","kind":"session","agent_type":"claude","purpose":"Ask for a review","background":true,"run":false})"),
      logged("spawn.returned", s, R"({"call_id":"b1"})"),
      logged("spawn.requested", s,
             R"({"call_id":"b2","kind":"session","agent_type":"mybot","background":true,"run":true})"),
      logged("spawn.requested", s,
             R"({"call_id":"b3","kind":"session","agent_type":"mybot","background":false,"run":false})"),
      logged("status", s, R"({"state":"input_required","summary":"Asks: Which parser?"})"),
      logged("status", s, R"({"state":"working"})"),
      logged("spawn.requested", s,
             R"({"call_id":"t1","kind":"agent","agent_type":"Explore","purpose":"Find callers","background":false})"),
      logged("agent.spawned", a, R"({"agent_type":"Explore"})", s),
      logged("status", a, R"({"state":"input_required","summary":"Allow grep?"})"),
      logged("agent.finished", a, R"({"status":"completed","summary":"Found 3","background":false})"),
      logged("spawn.returned", s, R"({"call_id":"t1","child":"claude-code:S1/A1","outcome":"completed"})"),
      logged("tasks.updated", s,
             R"({"items":[{"id":"1","text":"Read","active_text":"Reading","status":"completed"},)"
             R"({"id":"2","text":"Fix","active_text":"Fixing","status":"in_progress"}]})"),
      logged("status", s, R"({"state":"working","title":"Fix the parser"})"),
      logged("status", s, R"({"state":"idle","title":"Fix the parser"})"),
      logged("unknown", s, R"({"hook_event_name":"PreCompact","tool_name":null})"),
      logged("session.ended", s, R"({"reason":"prompt_input_exit"})"),
  };
  auto lines = testsupport::lines_of(read_file(data / "events" / "claude-code-S1.jsonl"));
  ASSERT_EQ(lines.size(), expected.size());
  std::string last_id;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto e = event::Envelope::from_json(lines[i]);
    ASSERT_TRUE(e) << lines[i];
    // Each id has 26 characters and sorts after the previous one, so ids follow log order. Ids and
    // times are then cleared so the rest compares as text.
    EXPECT_EQ(e->id.size(), 26u);
    EXPECT_GT(e->id, last_id);
    last_id = e->id;
    e->id.clear();
    e->ts.clear();
    // What the hook path adds to a session start depends on the machine.
    if (i == 0) {
      EXPECT_TRUE(e->trace);
      e->trace.reset();
      e->data.erase("process");
      e->data.erase("ancestors");
    }
    EXPECT_EQ(e->to_json(), expected[i]) << "line " << i + 1;
  }
}

}  // namespace
