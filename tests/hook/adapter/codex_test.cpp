// The Codex adapter: hook rows, tool events, agents left open and the
// turn-end wait, on a fake Codex home and pre-seeded own logs; then the
// built program end to end for every hook row.
#include "hook/adapter/codex_internal.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/sanitizers.hpp"

namespace {

namespace codex = adapter::codex;
namespace fs = std::filesystem;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A Codex thread id in its usual form (36 characters with dashes).
constexpr const char* kThread = "019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b";

// Parses one table entry. On bad JSON it records a non-fatal failure that shows the text, and
// returns an empty json::Value, so one broken row fails its own case while the loop over the other
// rows goes on.
json::Value P(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

using Env = testsupport::ScopedEnv;

// "type node <- parent data" with the keys the hook path adds to session
// starts left out, so that tables can spell whole events.
std::string describe(const std::string& type, const std::string& node,
                     const std::optional<std::string>& parent, json::Value data) {
  // Keys are dropped only from objects, and from this by-value copy only. An expectation string
  // that spelled link_method, process or ancestors could therefore never match.
  if (data.is_object())
    for (const char* key : {"link_method", "process", "ancestors"}) data.erase(key);
  // For example, "agent.spawned", "codex:s1/a2", parent "codex:s1/a1" and {"agent_type":"worker"}
  // give `agent.spawned codex:s1/a2 <- codex:s1/a1 {"agent_type":"worker"}`. With no parent the
  // arrow part is empty. Matches rely on json::dump writing keys in the order the expectations
  // spell them.
  return fmt::format("{} {}{} {}", type, node, parent ? " <- " + *parent : "", json::dump(data));
}

// Keeps the drafts' order, so every table checks the order of the events as well as their content.
std::vector<std::string> describe(const std::vector<adapter::Draft>& drafts) {
  std::vector<std::string> out;
  for (const auto& d : drafts)
    out.push_back(describe(std::string(d.payload.type_name()), d.node, d.parent, d.payload.to_data()));
  return out;
}

using Lines = std::vector<std::string>;

/// A Codex home with a session index and rollouts, a data folder for the own
/// logs, and the environment pointing at both.
struct Fake {
  // Declared first because members initialise in declaration order: each path below is built from
  // tmp, and env reads those paths.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path codex_home = tmp / "codex";
  fs::path data = tmp / "data";
  fs::path sessions = codex_home / "sessions";
  // The in-process translate calls have no other way to learn these folders. They find the Codex
  // home and the seeded own logs only through these variables. KESTRUNE_AGENT_COMMANDS is given no
  // value here.
  Env env{{{"CODEX_HOME", codex_home.string()},
           {"KESTRUNE_HOME", data.string()},
           {"HOME", home.string()},
           {"KESTRUNE_AGENT_COMMANDS", std::nullopt}}};

  // Makes the folders up front so that seed, index and the rollouts always have a place to write.
  // rollout still creates its own day folder below sessions.
  Fake() {
    fs::create_directories(home);
    fs::create_directories(data / "events");
    fs::create_directories(sessions);
  }

  // Replaces the whole index each time. The end-to-end test writes two lines for s1, "Old" and
  // then "Fix the build", and expects the later title.
  void index(const std::string& lines) { write_file(codex_home / "session_index.jsonl", lines); }

  /// Writes a rollout in sessions/{day}/ named for `thread`; returns its path.
  fs::path rollout(const std::string& day, const std::string& thread, const std::string& text) {
    // The day only picks the folder, and the time in the name is the same for every file. So
    // rollouts of one thread differ only by their day folder, and the newest-rollout cases depend
    // on that.
    fs::path dir = sessions / day;
    fs::create_directories(dir);
    // For example, day "2025/12/10" and thread "rev1" give
    // sessions/2025/12/10/rollout-2025-12-10T10-00-00-rev1.jsonl.
    fs::path file = dir / fmt::format("rollout-{}T10-00-00-{}.jsonl", "2025-12-10", thread);
    write_file(file, text);
    return file;
  }

  /// A rollout whose first line is the session_meta with `meta` as payload.
  fs::path agent_rollout(const std::string& day, const std::string& thread, const std::string& meta,
                         const std::string& rest = "") {
    // `meta` is inserted raw and must be JSON text. For example, "{}" gives
    // `{"type":"session_meta","payload":{}}`. `rest` follows after the newline and may be empty or
    // hold a half line.
    return rollout(day, thread,
                   fmt::format("{{\"type\":\"session_meta\",\"payload\":{}}}\n{}", meta, rest));
  }

  /// Pre-seeds the own log of `session` with event lines given as
  /// "type node data".
  void seed(const std::string& session, const Lines& events) {
    // The whole log is rewritten, not appended to, so each call replaces what an earlier seed
    // wrote. The pending_ask loop relies on this.
    std::string text;
    int n = 0;
    for (const std::string& e : events) {
      // Splits at the first two spaces. The data part may hold spaces, but every entry needs at
      // least two, or `b` becomes npos and the substrings go wrong.
      std::size_t a = e.find(' '), b = e.find(' ', a + 1);
      // The id is "01J" plus n padded to 23 digits, 26 characters in all. It grows with n, so the
      // ids follow line order. No parent field is ever written.
      text += fmt::format(
          R"({{"v":1,"id":"01J{:023}","ts":"2025-12-10T10:00:00.000Z","type":"{}","node":"{}","data":{}}})",
          n++, e.substr(0, a), e.substr(a + 1, b - a - 1), e.substr(b + 1));
      text += '\n';
    }
    write_file(log_path(session), text);
  }

  fs::path log_path(const std::string& session) const {
    // The "codex-" prefix matches the log_key check in translate. For example, session "s1" gives
    // data/events/codex-s1.jsonl.
    return data / "events" / ("codex-" + session + ".jsonl");
  }

  /// The lines of the session's own log, described.
  Lines logged(const std::string& session) const {
    // Uses the same describe as the drafts, so logged lines and expectations drop the same
    // session-start keys.
    Lines out;
    for (const std::string& line : lines_of(read_file(log_path(session)))) {
      json::Value e = P(line);
      std::optional<std::string> parent;
      // A parent is read only when the line has one, so lines without it describe with no arrow.
      if (e.contains("parent")) parent = e["parent"].get<std::string>();
      out.push_back(describe(e["type"].get<std::string>(), e["node"].get<std::string>(), parent,
                             e["data"]));
    }
    return out;
  }

  /// Every entry of the Codex home with its content ("" for folders).
  std::map<std::string, std::string> codex_files() const {
    std::map<std::string, std::string> out;
    // Folders map to "" so that an added or removed folder also changes the snapshot. The
    // end-to-end test compares one snapshot taken before the rows with one taken after them.
    for (const auto& entry : fs::recursive_directory_iterator(codex_home))
      out[entry.path().string()] = entry.is_directory() ? "" : read_file(entry.path());
    return out;
  }

  // The environment for the built program, which does not inherit the Fake's env. capture turns on
  // KESTRUNE_CAPTURE_BODIES for rows that expect captured bodies.
  std::map<std::string, std::string> run_env(bool capture = false) const {
    std::map<std::string, std::string> env = {{"CODEX_HOME", codex_home.string()},
                                              {"KESTRUNE_HOME", data.string()},
                                              {"HOME", home.string()}};
    if (capture) env["KESTRUNE_CAPTURE_BODIES"] = "1";
    return env;
  }
};

std::expected<Lines, std::string> translate(const std::string& payload, bool capture = false) {
  // Runs the adapter in process. It uses the Fake's environment when the test made one, and the
  // `capture` flag stands in for the bodies setting.
  auto t = adapter::Codex{}.translate(P(payload), capture);
  if (!t) return std::unexpected(t.error());
  // rfind at position 0 is a prefix test. Every translation must write to a log whose key starts
  // with "codex-", which is the naming log_path uses.
  EXPECT_EQ(t->log_key.rfind("codex-", 0), 0u);
  return describe(t->drafts);
}

// ---- Pure helpers ------------------------------------------------------------

TEST(CodexTools, ToolNamesLoseTheirAgentPrefix) {
  // A prefix is dropped only when the tool name follows it directly. "multi_agent_v1_wait_agent"
  // and a bare "multi_agent_v1" stay whole. A name that isn't a string, or is missing, gives "".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tool_name":"multi_agent_v1wait_agent"})", "wait_agent"},
      {R"({"tool_name":"collaborationspawn_agent"})", "spawn_agent"},
      {R"({"tool_name":"multi_agent_v1_wait_agent"})", "multi_agent_v1_wait_agent"},
      {R"({"tool_name":"collaborationshell"})", "collaborationshell"},
      {R"({"tool_name":"multi_agent_v1"})", "multi_agent_v1"},
      {R"({"tool_name":"apply_patch"})", "apply_patch"},
      {R"({"tool_name":7})", ""},
      {R"({})", ""},
  };
  for (const auto& [payload, name] : cases) EXPECT_EQ(codex::tool_name(P(payload)), name) << payload;
}

TEST(CodexTools, TaskLabels) {
  // These cases expect several rules. The label comes from the last non-empty path segment, with
  // underscores and dashes turned into spaces and trimmed. Its first letter is upper-cased with
  // full Unicode mapping. A segment made only of separators gives nullopt and does not fall back
  // to an earlier segment. The 300-letter case ends after 200 code points: one W, 198 w and the
  // ellipsis.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/root/review_the-api", "Review the api"},
      {"team/tests_fix", "Tests fix"},
      {"a//", "A"},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"x/_-_", std::nullopt},
      {"__fix  it__", "Fix  it"},
      {"\u00dfig", "SSig"},          // full mapping: one letter becomes two
      {"\u00e9lan_vital", "\u00c9lan vital"},
      {"\u1f80x", "\u1f08\u0399x"},
      {"9lives", "9lives"},
      {std::string(300, 'w'), "W" + std::string(198, 'w') + "\u2026"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(codex::task_label(path), label) << path;
}

TEST(CodexTools, WaitTargetsErrorsAndPlans) {
  // Only non-empty strings without spaces are kept. The number is the position among kept targets,
  // not in the input, so "b_2", fourth in the array, gets 1. Later wait ids "call_7#0" and
  // "call_7#1" come from these numbers.
  auto targets = codex::wait_targets(P(R"({"targets":["a-1",5,"b c","b_2",""]})"));
  EXPECT_EQ(targets, (std::vector<std::pair<std::size_t, std::string>>{{0, "a-1"}, {1, "b_2"}}));
  EXPECT_TRUE(codex::wait_targets(P(R"({"targets":"a-1"})")).empty());
  EXPECT_TRUE(codex::wait_targets(P("null")).empty());

  // Errors come from "status" entries whose "errored" is a non-empty string and from "agents"
  // entries with an object agent_status. A plain "errored" string, an empty message and the stray
  // 7 are all skipped.
  auto errors = codex::errored_agents(P(R"({
    "status": {"a": {"errored": "boom"}, "b": {"completed": "ok"}, "c": {"errored": ""}},
    "agents": [{"agent_name": "d", "agent_status": {"errored": "bad"}},
               {"agent_name": "e", "agent_status": "errored"}, 7]})"));
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{{"a", "boom"}, {"d", "bad"}}));
  EXPECT_TRUE(codex::errored_agents(P(R"({"status":[{"errored":"x"}]})")).empty());

  // Ids are 1-based positions in the input array, which is why the kept items are "1", "3" and
  // "6". Items with no status, an unknown status such as "done", or an empty step are dropped, but
  // they still use up their position.
  auto items = codex::plan_items(P(R"([
    {"step": "Read", "status": "completed"}, {"step": "Think"},
    {"step": "Write", "status": "in_progress"}, {"step": "Ship", "status": "done"},
    {"step": "", "status": "pending"}, {"step": "Test", "status": "pending"}])"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (event::TaskItem{"1", "Read", std::nullopt, event::TaskStatus::Completed}));
  EXPECT_EQ(items[1], (event::TaskItem{"3", "Write", std::nullopt, event::TaskStatus::InProgress}));
  EXPECT_EQ(items[2], (event::TaskItem{"6", "Test", std::nullopt, event::TaskStatus::Pending}));
}

TEST(CodexTurnEnd, QuestionAtTheEndOfTheLastMessage) {
  // The question must be the last non-blank line once trailing spaces (ideographic space and \r
  // included), asterisks, underscores and backticks are stripped. A question on an earlier line,
  // as in "Is it ok?\nI pushed it.", does not count.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"last_assistant_message":"Done.\n**Shall I push?**_"})", "Shall I push?"},
      {R"({"last_assistant_message":"Done.\n**Shall I push?**_\n \u3000\r\n"})", "Shall I push?"},
      {R"({"last_assistant_message":"Run `make`?*_*"})", "Run make?"},
      {R"({"last_assistant_message":"Is it ok?\nI pushed it."})", std::nullopt},
      {R"({"last_assistant_message":"  \n "})", std::nullopt},
      {R"({"last_assistant_message":"?"})", "?"},
      {R"({"last_assistant_message":"**"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [payload, q] : cases) EXPECT_EQ(codex::question_in(P(payload)), q) << payload;
}

// ---- The turn-end wait -------------------------------------------------------

TEST(CodexTurnEnd, WaitEndsAsSoonAsTheTurnsRecordIsThere) {
  // One file is reused for every case. write_file resets it before each case starts.
  TempDir tmp;
  fs::path file = tmp / "rollout-x.jsonl";
  const std::string plan_context =
      R"({"type":"turn_context","payload":{"turn_id":"u1","collaboration_mode":{"mode":"plan"}}})" "\n";
  const std::string plan_item =
      R"({"type":"event_msg","payload":{"type":"item_completed","turn_id":"u1","item":{"type":"Plan"}}})" "\n";
  const std::string context = R"({"type":"turn_context","payload":{"turn_id":"u1"}})" "\n";
  // A line that brings a text to `size` bytes.
  auto pad = [](std::size_t size) { return "{\"pad\":\"" + std::string(size - 11, 'x') + "\"}\n"; };
  // Only this many bytes at the end of the rollout are searched. The last two cases place the
  // turn's record just inside and just outside that window.
  const std::size_t tail = codex::rollout_tail_bytes;
  struct Case {
    const char* what;
    std::string initial;
    int appear_after;     // pauses before `later` is appended; -1 never
    std::string later;
    bool plan;
    int pauses;
  };
  // Among these cases, 30 pauses means the wait ran to its limit without finding the turn's
  // record. A turn_context without plan mode ends the wait at once with false. In plan mode, the
  // Plan item of u1 ends it with true, and task_complete of u1 ends it with false.
  const Case cases[] = {
      {"default mode context already there",
       R"({"type":"turn_context","payload":{"turn_id":"u1","collaboration_mode":{"mode":"default"}}})" "\n",
       -1, "", false, 0},
      {"context without a mode", R"({"type":"turn_context","payload":{"turn_id":"u1"}})" "\n", -1, "", false, 0},
      {"plan already there", plan_context + plan_item, -1, "", true, 0},
      {"plan mode, plan appears", plan_context, 3, plan_item, true, 3},
      {"plan mode, task ends without a plan", plan_context, 2,
       R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"u1"}})" "\n", false, 2},
      {"context of the turn appears late", "", 4,
       R"({"type":"turn_context","payload":{"turn_id":"u1"}})" "\n", false, 4},
      {"plan of another turn", plan_context +
       R"({"type":"event_msg","payload":{"type":"item_completed","turn_id":"u0","item":{"type":"Plan"}}})" "\n"
       R"({"type":"turn_context","payload":{"turn_id":"u0"}})" "\n", -1, "", false, 30},
      {"nothing is ever written", "", -1, "", false, 30},
      // Codex is still writing the record: its first half doesn't count.
      {"record half-written, then finished", R"({"type":"turn_context","payload":{"turn_id":"u1")", 2,
       R"(,"collaboration_mode":{"mode":"default"}}})" "\n", false, 2},
      {"record inside the last 512 KiB", pad(1000) + context + pad(tail - context.size() - 100), -1, "",
       false, 0},
      {"record before the last 512 KiB", context + pad(tail), -1, "", false, 30},
  };
  for (const Case& c : cases) {
    write_file(file, c.initial);
    int pauses = 0;
    auto pause = [&] {
      // Pauses count from 1, so an appear_after of -1 never matches and nothing is appended. A
      // value of 3 appends on the third pause, and the case then expects exactly 3 pauses.
      if (++pauses == c.appear_after) {
        std::ofstream(file, std::ios::app) << c.later;
      }
    };
    // The result says whether turn u1 produced a plan. The pause count shows how long the wait
    // polled before it decided.
    EXPECT_EQ(codex::turn_wait(file, "u1", pause), c.plan) << c.what;
    EXPECT_EQ(pauses, c.pauses) << c.what;
  }
  // A rollout that does not exist ends the wait at once, with false and no pause at all.
  int pauses = 0;
  EXPECT_FALSE(codex::turn_wait(tmp / "missing.jsonl", "u1", [&] { ++pauses; }));
  EXPECT_EQ(pauses, 0);
}

// ---- Tool events -------------------------------------------------------------

struct RowCase {
  const char* what;
  std::string payload;
  Lines drafts;
  bool capture = false;
};

// The ASSERT returns from this helper only. A failed translation skips the remaining rows of the
// table, and the test itself goes on.
void expect_rows(const std::vector<RowCase>& cases) {
  for (const RowCase& c : cases) {
    auto got = translate(c.payload, c.capture);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.drafts) << c.what;
  }
}

TEST(CodexTools, PreToolUse) {
  Fake fake;
  // "reviewer" names the newest rollout of session s1 whose agent_path ends
  // in /reviewer; the newer one of another session doesn't count.
  fake.agent_rollout("2025/12/09", "rev-old", R"({"id":"rev-old","session_id":"s1","agent_path":"/root/reviewer"})");
  // Of the s1 rollouts whose agent_path ends in /reviewer, this one is the newest whole one.
  // rev-old is a day older, "other" belongs to s2, and "/root/previewer" lacks the slash before
  // "reviewer".
  fake.agent_rollout("2025/12/10", "rev1", R"({"id":"rev1","session_id":"s1","agent_path":"/root/reviewer"})");
  fake.agent_rollout("2025/12/11", "other", R"({"id":"other","session_id":"s2","agent_path":"/root/reviewer"})");
  fake.agent_rollout("2025/12/11", "zz", R"({"id":"zz","session_id":"s1","agent_path":"/root/previewer"})");
  // The newest rollout is still being written: its half first line names
  // no agent, and the search goes on to the older ones.
  fake.rollout("2025/12/12", "rev2", R"({"type":"session_meta","payload":{"id":"rev2","session_id":"s1","agent_pa)");
  // This path is only passed as transcript_path. No file is ever written there.
  std::string tp = (fake.sessions / "2025/12/10/rollout-main.jsonl").string();
  auto pre = [&](const std::string& tool, const std::string& input, const std::string& extra = "") {
    return fmt::format(
        R"({{"session_id":"s1","hook_event_name":"PreToolUse","tool_use_id":"call_7","transcript_path":"{}","tool_name":"{}","tool_input":{}{}}})",
        tp, tool, input, extra);
  };
  // 300 letters are longer than the 200-code-point purpose limit, so the captured case expects 199
  // m and an ellipsis.
  const std::string message(300, 'm');
  // Purpose comes from task_name without capture, but from the message only when bodies are
  // captured. A thread id is used as the node as it stands, while "reviewer" resolves to rev1
  // through the rollouts. Question text shows in the summary even without capture. A missing
  // tool_use_id yields no event.
  expect_rows({
      {"shell command starting an agent", pre("Bash", R"({"command":"claude -p hi &"})"),
       {R"(spawn.requested codex:s1 {"call_id":"call_7","kind":"session","agent_type":"claude","background":true,"run":false})"}},
      {"agent behind the run wrapper", pre("Bash", R"({"command":"kestrune run -- codex exec x"})"),
       {R"(spawn.requested codex:s1 {"call_id":"call_7","kind":"session","agent_type":"codex","background":false,"run":true})"}},
      {"plain shell command", pre("Bash", R"({"command":"ls"})"), {}},
      {"spawn with a task name, in a subagent",
       pre("multi_agent_v1spawn_agent", R"({"task_name":"team/tests_fix","agent_type":"worker","message":"hi"})",
           R"(,"agent_id":"a1")"),
       {R"(spawn.requested codex:s1/a1 {"call_id":"call_7","kind":"agent","agent_type":"worker","purpose":"Tests fix","background":true})"}},
      {"spawn without a task name", pre("spawn_agent", R"({"message":")" + message + R"("})"),
       {R"(spawn.requested codex:s1 {"call_id":"call_7","kind":"agent","background":true})"}},
      {"spawn without a task name, bodies captured", pre("spawn_agent", R"({"message":")" + message + R"("})"),
       {R"(spawn.requested codex:s1 {"call_id":"call_7","kind":"agent","purpose":")" +
        std::string(199, 'm') + "\u2026" + R"(","background":true})"},
       true},
      {"wait on two valid targets",
       pre("collaborationwait_agent", fmt::format(R"({{"targets":["{}",5,"b c","rev1"]}})", kThread)),
       {fmt::format(R"(wait.started codex:s1 {{"wait_id":"call_7#0","on":"codex:s1/{}","reason":"wait_agent"}})", kThread),
        R"(wait.started codex:s1 {"wait_id":"call_7#1","on":"codex:s1/rev1","reason":"wait_agent"})"}},
      {"message to a thread id", pre("send_message", fmt::format(R"({{"target":"{}"}})", kThread)),
       {fmt::format(R"(status codex:s1/{} {{"state":"working"}})", kThread)}},
      {"input to a named agent", pre("send_input", R"({"id":"reviewer"})"),
       {R"(status codex:s1/rev1 {"state":"working"})"}},
      {"follow-up to an unknown agent", pre("followup_task", R"({"target":"nobody"})"), {}},
      {"three questions", pre("request_user_input", R"({"questions":[{"question":"Which db?"},{},{}]})"),
       {R"(status codex:s1 {"state":"input_required","summary":"Asks 3 questions: Which db?"})"}},
      {"one question", pre("request_user_input", R"({"questions":[{"question":"Which db?"}]})"),
       {R"(status codex:s1 {"state":"input_required","summary":"Asks: Which db?"})"}},
      {"question without text", pre("request_user_input", R"({"questions":[{"header":"x"}]})"),
       {R"(status codex:s1 {"state":"input_required","summary":"Asks you a question"})"}},
      {"close_agent", pre("close_agent", R"({"target":"rev1"})"), {}},
      {"no tool call id",
       R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"spawn_agent","tool_input":{}})", {}},
  });
}

// Only rev1 is seeded, so only "reviewer" resolves and "ghost" stays unknown.
TEST(CodexTools, PostToolUse) {
  Fake fake;
  fake.agent_rollout("2025/12/10", "rev1", R"({"id":"rev1","session_id":"s1","agent_path":"/root/reviewer"})");
  std::string tp = (fake.sessions / "2025/12/10/rollout-main.jsonl").string();
  auto post = [&](const std::string& tool, const std::string& input, const std::string& extra) {
    return fmt::format(
        R"({{"session_id":"s1","hook_event_name":"PostToolUse","tool_use_id":"call_7","transcript_path":"{}","tool_name":"{}","tool_input":{}{}}})",
        tp, tool, input, extra);
  };
  // Two targets give the wait ids #0 and #1, the same ones PreToolUse produces for a two-target
  // wait.
  const std::string waits = fmt::format(R"({{"targets":["{}","rev1"]}})", kThread);
  // A shell command is reported as working only when approved in "default" mode. A text response
  // holding JSON is parsed for agent_id. An errored agent that resolves finishes as failed before
  // the waits end, an unresolved one is dropped, and a missing response ends each wait as "done".
  expect_rows({
      {"shell command that started an agent", post("Bash", R"({"command":"claude -p hi"})", ""),
       {R"(spawn.returned codex:s1 {"call_id":"call_7"})"}},
      {"approved shell command", post("Bash", R"({"command":"ls"})", R"(,"permission_mode":"default")"),
       {R"(status codex:s1 {"state":"working"})"}},
      {"shell command in another mode", post("Bash", R"({"command":"ls"})", R"(,"permission_mode":"full")"), {}},
      {"approved patch", post("apply_patch", "{}", R"(,"permission_mode":"default")"),
       {R"(status codex:s1 {"state":"working"})"}},
      {"spawned agent, response as text",
       post("spawn_agent", "{}", R"(,"tool_response":"{\"agent_id\":\"rev1\"}")"),
       {R"(spawn.returned codex:s1 {"call_id":"call_7","child":"codex:s1/rev1"})"}},
      {"spawn that failed", post("spawn_agent", "{}", R"(,"tool_response":"error: no")"), {}},
      {"wait that timed out, with a failed agent",
       post("wait_agent", waits,
            R"(,"tool_response":{"timed_out":true,"status":{"reviewer":{"errored":"boom"},"ghost":{"errored":"x"}}})"),
       {R"(agent.finished codex:s1/rev1 {"status":"failed","summary":"boom"})",
        fmt::format(R"(wait.ended codex:s1 {{"wait_id":"call_7#0","outcome":"timed_out"}})"),
        R"(wait.ended codex:s1 {"wait_id":"call_7#1","outcome":"timed_out"})"}},
      {"wait without a response", post("wait_agent", waits, ""),
       {R"(wait.ended codex:s1 {"wait_id":"call_7#0","outcome":"done"})",
        R"(wait.ended codex:s1 {"wait_id":"call_7#1","outcome":"done"})"}},
      {"plan update",
       post("update_plan", R"({"plan":[{"step":"Read","status":"completed"},{"step":"Think"},{"step":"Write","status":"in_progress"}]})", ""),
       {R"(tasks.updated codex:s1 {"items":[{"id":"1","text":"Read","status":"completed"},{"id":"3","text":"Write","status":"in_progress"}]})"}},
      {"plan that is no list", post("update_plan", R"({"plan":"x"})", ""), {}},
      {"question answered", post("request_user_input", "{}", ""), {R"(status codex:s1 {"state":"working"})"}},
  });
}

// ---- Hook rows in process ------------------------------------------------------

TEST(CodexHooks, RowsWithoutFiles) {
  // 300 letters overflow the approval summary. "Needs approval: " is 16 characters, plus 183 d and
  // the ellipsis, for 200 in all.
  Fake fake;
  const std::string description(300, 'd');
  // An agent_id equal to session_id means the main node. A missing event name becomes an "unknown"
  // event with an empty name. A Stop without turn_id goes straight to idle and never opens the
  // rollout path "/nope".
  expect_rows({
      {"prompt in the main thread (agent id = session id)",
       R"({"session_id":"s1","agent_id":"s1","hook_event_name":"UserPromptSubmit"})",
       {R"(status codex:s1 {"state":"working"})"}},
      {"approval for a patch", R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"apply_patch"})",
       {R"(status codex:s1 {"state":"input_required","summary":"Needs approval to edit files"})"}},
      {"approval for a command", R"({"session_id":"s1","agent_id":"a1","hook_event_name":"PermissionRequest","tool_name":"Bash"})",
       {R"(status codex:s1/a1 {"state":"input_required","summary":"Needs approval to run a command"})"}},
      {"approval for another tool", R"({"session_id":"s1","hook_event_name":"PermissionRequest"})",
       {R"(status codex:s1 {"state":"input_required","summary":"Needs approval: "})"}},
      {"approval with a long description",
       R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"description":")" +
           description + R"("}})",
       {R"(status codex:s1 {"state":"input_required","summary":"Needs approval: )" + std::string(183, 'd') +
        "\u2026\"}"}},
      {"compaction", R"({"session_id":"s1","hook_event_name":"PreCompact"})", {}},
      {"no event name", R"({"session_id":"s1","agent_id":"a1","tool_name":"x"})",
       {R"(unknown codex:s1/a1 {"hook_event_name":"","tool_name":"x"})"}},
      {"stop without turn id does not wait", R"({"session_id":"s1","hook_event_name":"Stop","transcript_path":"/nope"})",
       {R"(status codex:s1 {"state":"idle"})"}},
  });
  // Each of these is refused. SubagentStart with agent_id equal to session_id, SubagentStop with
  // no agent_id, and a Stop with no session_id all fail.
  for (const char* payload : {R"({"session_id":"s1","agent_id":"s1","hook_event_name":"SubagentStart"})",
                              R"({"session_id":"s1","hook_event_name":"SubagentStop"})",
                              R"({"agent_id":"a1","hook_event_name":"Stop"})"}) {
    auto got = translate(payload);
    EXPECT_FALSE(got) << payload;
  }
  EXPECT_EQ(translate(R"({"session_id":"s1","hook_event_name":"SubagentStop"})").error(),
            "SubagentStop has no agent_id");
  // A session_id that is not a string is treated as missing.
  EXPECT_EQ(translate(R"({"session_id":["s1"]})").error(), "payload has no session_id");
}

TEST(CodexHooks, SubagentStartReadsTheAgentsSessionMeta) {
  Fake fake;
  // Here the parent comes from source.subagent.thread_spawn, so the new agent hangs under
  // codex:s1/a1, with purpose from agent_path and title from the nickname.
  auto nested = fake.agent_rollout("2025/12/10", "a2", R"({"id":"a2","source":{"subagent":{"thread_spawn":{)"
      R"("parent_thread_id":"a1","agent_path":"/root/lint_fix","agent_nickname":"Linus"}}}})");
  // A parent_thread_id equal to the session points at the main node. "/x/--" gives no label, so
  // there is no purpose. The blank nickname is still passed through as the title.
  auto flat = fake.agent_rollout("2025/12/10", "a3",
                                 R"({"id":"a3","parent_thread_id":"s1","agent_path":"/x/--","agent_nickname":"  "})");
  // A first line cut short gives the same result as having no rollout at all: only agent.spawned,
  // with the parent falling back to the session.
  auto half = fake.rollout("2025/12/10", "a5",
                           R"({"type":"session_meta","payload":{"id":"a5","parent_thread_id":"a1","agent_nick)");
  auto start = [](const std::string& agent, const fs::path& tp) {
    return fmt::format(
        R"({{"session_id":"s1","agent_id":"{}","hook_event_name":"SubagentStart","agent_type":"worker","transcript_path":"{}"}})",
        agent, tp.string());
  };
  expect_rows({
      {"nested agent", start("a2", nested),
       {R"(agent.spawned codex:s1/a2 <- codex:s1/a1 {"agent_type":"worker","purpose":"Lint fix"})",
        R"(status codex:s1/a2 {"state":"working","title":"Linus"})"}},
      {"direct child, label and nickname blank", start("a3", flat),
       {R"(agent.spawned codex:s1/a3 <- codex:s1 {"agent_type":"worker"})",
        R"(status codex:s1/a3 {"state":"working","title":"  "})"}},
      {"no rollout", start("a4", fake.sessions / "missing.jsonl"),
       {R"(agent.spawned codex:s1/a4 <- codex:s1 {"agent_type":"worker"})"}},
      {"rollout whose first line is still being written", start("a5", half),
       {R"(agent.spawned codex:s1/a5 <- codex:s1 {"agent_type":"worker"})"}},
  });
}

// ---- Agents left open -----------------------------------------------------------

TEST(CodexOpenAgents, ResumeCancelsWhatTheLogShowsOpen) {
  Fake fake;
  fake.index(R"({"id":"s1","thread_name":"Fix the build"})" "\n");
  // b is spawned before a, yet the expected events cancel a before b, so open agents come out
  // sorted by node. c is finished and stays out.
  fake.seed("s1", {R"(agent.spawned codex:s1/b {})", R"(agent.spawned codex:s1/a {})",
                   R"(agent.spawned codex:s1/c {})", R"(agent.finished codex:s1/c {"status":"completed"})"});
  // Only a resume cancels open agents. A fresh start over the same log cancels nothing, and both
  // starts take their title from the index.
  expect_rows({
      {"resume", R"({"session_id":"s1","hook_event_name":"SessionStart","source":"resume","cwd":"/w"})",
       {R"(agent.finished codex:s1/a {"status":"canceled","summary":"Stopped when the session was resumed"})",
        R"(agent.finished codex:s1/b {"status":"canceled","summary":"Stopped when the session was resumed"})",
        R"(session.started codex:s1 {"cwd":"/w","source":"resume","title":"Fix the build"})"}},
      {"fresh start", R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup"})",
       {R"(session.started codex:s1 {"source":"startup","title":"Fix the build"})"}},
  });
}

TEST(CodexOpenAgents, TurnEndClosesRequestsThatNeverStartedAnAgent) {
  Fake fake;
  // Expected result: agent x, whose purpose is "Lint", accounts for c1, and y, with no purpose,
  // accounts for c3. c5 returned a child. c6 is a session, c7 sits on another node, and "bad id"
  // holds a space. That leaves c2 and c4 closed as failed, with a child node named after the call
  // id.
  fake.seed("s1", {
      R"(spawn.requested codex:s1 {"call_id":"c1","kind":"agent","purpose":"Lint","background":true})",
      R"(spawn.requested codex:s1 {"call_id":"c2","kind":"agent","purpose":"Lint","background":true})",
      R"(spawn.requested codex:s1 {"call_id":"c3","kind":"agent","background":true})",
      R"(spawn.requested codex:s1 {"call_id":"c4","kind":"agent","background":true})",
      R"(spawn.requested codex:s1 {"call_id":"c5","kind":"agent","purpose":"Done","background":true})",
      R"(spawn.requested codex:s1 {"call_id":"c6","kind":"session","background":false})",
      R"(spawn.requested codex:s1/a1 {"call_id":"c7","kind":"agent","background":true})",
      R"(spawn.requested codex:s1 {"call_id":"bad id","kind":"agent","background":true})",
      R"(spawn.returned codex:s1 {"call_id":"c5","child":"codex:s1/x"})",
      R"(agent.spawned codex:s1/x {"purpose":"Lint"})",
      R"(agent.finished codex:s1/x {"status":"completed"})",
      R"(agent.spawned codex:s1/y {})",
      R"(agent.finished codex:s1/y {"status":"completed"})",
  });
  const Lines closed = {
      R"(spawn.returned codex:s1 {"call_id":"c2","child":"codex:s1/c2","outcome":"failed"})",
      R"(agent.finished codex:s1/c2 {"status":"failed","summary":"Couldn't start"})",
      R"(spawn.returned codex:s1 {"call_id":"c4","child":"codex:s1/c4","outcome":"failed"})",
      R"(agent.finished codex:s1/c4 {"status":"failed","summary":"Couldn't start"})",
  };
  // Stop and Interrupt close the same requests. The Interrupt from a1 still puts the main node to
  // idle.
  Lines stop = closed, interrupt = closed;
  stop.push_back(R"(status codex:s1 {"state":"idle"})");
  interrupt.push_back(R"(status codex:s1 {"state":"idle"})");
  expect_rows({
      {"stop", R"({"session_id":"s1","hook_event_name":"Stop"})", stop},
      {"interrupt", R"({"session_id":"s1","agent_id":"a1","hook_event_name":"Interrupt"})", interrupt},
  });
}

TEST(CodexOpenAgents, TurnEndFailsOpenAgentsWhoseRolloutEndsInAnError) {
  Fake fake;
  // `error` is raw JSON, so string messages come with their own quotes. An empty `error` leaves
  // the error field out.
  auto complete = [](const std::string& error) {
    return fmt::format(R"({{"type":"event_msg","payload":{{"type":"task_complete","turn_id":"t"{}}}}})",
                       error.empty() ? "" : R"(,"error":{"message":)" + error + "}");
  };
  // Only the last whole task_complete counts. ok1's early failure is followed by a clean one.
  // bad1's message is itself JSON, and "Quota exceeded" is read from inside it. bad2's trailing
  // "{\"cut" is not a whole line.
  fake.agent_rollout("2025/12/10", "ok1", "{}", complete(R"("old failure")") + "\n" + complete("") + "\n");
  fake.agent_rollout("2025/12/10", "bad1", "{}",
                     complete("") + "\n" + complete(R"("{\"error\":{\"message\":\"Quota exceeded\"}}")") + "\n");
  fake.agent_rollout("2025/12/10", "bad2", "{}", complete(R"("plain failure")") + "\n{\"cut");
  // A rollout that ends without task_complete does not fail its agent.
  fake.agent_rollout("2025/12/10", "run1", "{}", R"({"type":"turn_context","payload":{"turn_id":"t"}})" "\n");
  // Codex is still writing a failed task_complete: until it is whole, the
  // last whole one (without error) decides.
  const std::string failing = complete(R"("late failure")");
  // Cutting the last three characters leaves the failing line without its closing braces, so ok2
  // counts as clean.
  fake.agent_rollout("2025/12/10", "ok2", "{}", complete("") + "\n" + failing.substr(0, failing.size() - 3));
  // An older rollout of bad3 ends in an error, but only the newest is read.
  fake.agent_rollout("2025/12/09", "bad3", "{}", complete(R"("stale")") + "\n");
  fake.agent_rollout("2025/12/10", "bad3", "{}", complete("") + "\n");
  fake.seed("s1", {R"(agent.spawned codex:s1/ok1 {})", R"(agent.spawned codex:s1/bad1 {})",
                   R"(agent.spawned codex:s1/bad2 {})", R"(agent.spawned codex:s1/run1 {})",
                   R"(agent.spawned codex:s1/bad3 {})", R"(agent.spawned codex:s1/gone {})",
                   R"(agent.spawned codex:s1/ok2 {})"});
  std::string tp = (fake.sessions / "2025/12/10/rollout-main.jsonl").string();
  // Failures come out sorted by node. Agent "gone" has no rollout and is left alone. Without a
  // transcript path no rollout is read at all, and only idle is reported.
  expect_rows({
      {"stop", R"({"session_id":"s1","hook_event_name":"Stop","transcript_path":")" + tp + "\"}",
       {R"(agent.finished codex:s1/bad1 {"status":"failed","summary":"Quota exceeded"})",
        R"(agent.finished codex:s1/bad2 {"status":"failed","summary":"plain failure"})",
        R"(status codex:s1 {"state":"idle"})"}},
      {"no transcript path", R"({"session_id":"s1","hook_event_name":"Stop"})",
       {R"(status codex:s1 {"state":"idle"})"}},
  });
}

TEST(CodexTurnEnd, StopStatusFromPlanAskOrQuestion) {
  Fake fake;
  fake.index(R"({"id":"s1","thread_name":"Fix"})" "\n");
  // Turn u1 ran in plan mode and produced a Plan item. Turn u2 has no mode, so its wait ends at
  // once.
  auto tp = fake.rollout("2025/12/10", "s1",
                         R"({"type":"turn_context","payload":{"turn_id":"u1","collaboration_mode":{"mode":"plan"}}})" "\n"
                         R"({"type":"event_msg","payload":{"type":"item_completed","turn_id":"u1","item":{"type":"Plan"}}})" "\n"
                         R"({"type":"turn_context","payload":{"turn_id":"u2"}})" "\n");
  auto stop = [&](const std::string& turn, const std::string& message) {
    return fmt::format(
        R"({{"session_id":"s1","hook_event_name":"Stop","turn_id":"{}","transcript_path":"{}","last_assistant_message":"{}"}})",
        turn, tp.string(), message);
  };
  // A plan wins over the question in the message. The question's own text shows only when bodies
  // are captured. The title comes from the index.
  expect_rows({
      {"plan", stop("u1", "Shall I?"),
       {R"(status codex:s1 {"state":"input_required","summary":"Plan ready for your review","title":"Fix"})"}},
      {"question, bodies not captured", stop("u2", "Shall I?"),
       {R"(status codex:s1 {"state":"input_required","summary":"Asks you a question","title":"Fix"})"}},
      {"question, bodies captured", stop("u2", "Shall I?"),
       {R"(status codex:s1 {"state":"input_required","summary":"Asks: Shall I?","title":"Fix"})"}, true},
      {"no question", stop("u2", "Done."), {R"(status codex:s1 {"state":"idle","title":"Fix"})"}},
  });

  // An unanswered request_user_input stays the status; an answered one, or
  // an "Asks" on another node, does not.
  fake.seed("s1", {R"(status codex:s1 {"state":"input_required","summary":"Asks: Which db?"})",
                   R"(status codex:s1/a1 {"state":"working"})"});
  // The last status on the main node asks a question, so that question is still open. a1's working
  // status is on another node and does not answer it.
  EXPECT_EQ(codex::pending_ask("s1", "codex:s1"), "Asks: Which db?");
  expect_rows({{"pending ask", stop("u2", "Done."),
                {R"(status codex:s1 {"state":"input_required","summary":"Asks: Which db?","title":"Fix"})"}}});
  // Each log clears the pending ask. It is answered by a later working status, or the summary is
  // no "Asks", or it sits on another node, or the state is not input_required.
  for (const Lines& log : {Lines{R"(status codex:s1 {"state":"input_required","summary":"Asks: Which db?"})",
                                 R"(status codex:s1 {"state":"working"})"},
                           Lines{R"(status codex:s1 {"state":"input_required","summary":"Needs approval: x"})"},
                           Lines{R"(status codex:s1/a1 {"state":"input_required","summary":"Asks: x"})"},
                           Lines{R"(status codex:s1 {"state":"working","summary":"Asks: x"})"}}) {
    // Each seed replaces the log, so the cases do not leak into one another.
    fake.seed("s1", log);
    EXPECT_EQ(codex::pending_ask("s1", "codex:s1"), std::nullopt) << log.front();
  }
}

// ---- End to end ----------------------------------------------------------------

TEST(CodexEndToEnd, EveryHookRow) {
  Fake fake;
  // Two index lines for s1: the later one, "Fix the build", is the title the rows expect.
  fake.index(R"({"id":"s1","thread_name":"Old"})" "\n" R"({"id":"s1","thread_name":"Fix the build"})" "\n");
  auto agent_tp = fake.agent_rollout(
      "2025/12/10", "a1",
      R"({"id":"a1","session_id":"s1","source":{"subagent":{"thread_spawn":{"parent_thread_id":"s1","agent_path":"/root/review_api","agent_nickname":"Ada"}}}})");
  auto main_tp = fake.rollout("2025/12/10", "s1", R"({"type":"turn_context","payload":{"turn_id":"u1"}})" "\n");
  // "old" is open in the log from the start, and the resume row later cancels it. a1 is spawned
  // and finished by rows before the resume, so it is not canceled.
  fake.seed("s1", {R"(agent.spawned codex:s1/old {})"});
  fake.seed("s2", {R"(status codex:s2 {"state":"input_required","summary":"Asks: Which db?"})"});

  struct Row {
    const char* what;
    std::string payload;
    // Each row's lines are added to a running list, because the log keeps every earlier row's
    // events.
    Lines appended;  // lines added to the log of s1 (or s2 for "Stop s2")
    bool capture = false;
  };
  const std::string tp = main_tp.string();
  const std::vector<Row> rows = {
      {"SessionStart", R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup","cwd":"/w","transcript_path":")" + tp + "\"}",
       {R"(session.started codex:s1 {"cwd":"/w","source":"startup","title":"Fix the build","transcript_path":")" + tp + "\"}"}},
      {"UserPromptSubmit", R"({"session_id":"s1","hook_event_name":"UserPromptSubmit"})",
       {R"(status codex:s1 {"state":"working","title":"Fix the build"})"}},
      {"UserPromptSubmit in a subagent", R"({"session_id":"s1","agent_id":"a1","hook_event_name":"UserPromptSubmit"})",
       {R"(status codex:s1/a1 {"state":"working"})"}},
      {"SubagentStart", R"({"session_id":"s1","agent_id":"a1","hook_event_name":"SubagentStart","agent_type":"default","transcript_path":")" +
                            agent_tp.string() + "\"}",
       {R"(agent.spawned codex:s1/a1 <- codex:s1 {"agent_type":"default","purpose":"Review api"})",
        R"(status codex:s1/a1 {"state":"working","title":"Ada"})"}},
      {"PermissionRequest", R"({"session_id":"s1","agent_id":"a1","hook_event_name":"PermissionRequest","tool_name":"apply_patch"})",
       {R"(status codex:s1/a1 {"state":"input_required","summary":"Needs approval to edit files"})"}},
      {"PreToolUse", R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"spawn_agent","tool_use_id":"c1","tool_input":{"task_name":"x/review_api"}})",
       {R"(spawn.requested codex:s1 {"call_id":"c1","kind":"agent","purpose":"Review api","background":true})"}},
      {"PostToolUse", R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_name":"spawn_agent","tool_use_id":"c1","tool_response":{"agent_id":"a1"}})",
       {R"(spawn.returned codex:s1 {"call_id":"c1","child":"codex:s1/a1"})"}},
      {"SubagentStop", R"({"session_id":"s1","agent_id":"a1","hook_event_name":"SubagentStop","last_assistant_message":"All good"})",
       {R"(agent.finished codex:s1/a1 {"status":"completed","summary":"All good"})"}, true},
      {"SubagentStop without bodies", R"({"session_id":"s1","agent_id":"a2","hook_event_name":"SubagentStop","last_assistant_message":"All good"})",
       {R"(agent.finished codex:s1/a2 {"status":"completed"})"}},
      {"Stop", R"({"session_id":"s1","hook_event_name":"Stop","turn_id":"u1","transcript_path":")" + tp +
                   R"(","last_assistant_message":"Ship it?"})",
       {R"(status codex:s1 {"state":"input_required","summary":"Asks you a question","title":"Fix the build"})"}},
      {"Interrupt", R"({"session_id":"s1","hook_event_name":"Interrupt"})",
       {R"(status codex:s1 {"state":"idle","title":"Fix the build"})"}},
      {"SessionStart resume", R"({"session_id":"s1","hook_event_name":"SessionStart","source":"resume"})",
       {R"(agent.finished codex:s1/old {"status":"canceled","summary":"Stopped when the session was resumed"})",
        R"(session.started codex:s1 {"source":"resume","title":"Fix the build"})"}},
      {"PreCompact", R"({"session_id":"s1","hook_event_name":"PreCompact"})", {}},
      {"PostCompact", R"({"session_id":"s1","hook_event_name":"PostCompact"})", {}},
      {"unknown", R"({"session_id":"s1","hook_event_name":"Notification","tool_name":"t"})",
       {R"(unknown codex:s1 {"hook_event_name":"Notification","tool_name":"t"})"}},
      {"SessionEnd", R"({"session_id":"s1","hook_event_name":"SessionEnd","reason":"exit"})",
       {R"(session.ended codex:s1 {"reason":"exit"})"}},
  };
  // The snapshot is taken before any row runs, to prove later that the program wrote nothing under
  // the Codex home.
  const auto codex_files = fake.codex_files();
  Lines expected = fake.logged("s1");
  for (const Row& row : rows) {
    // The built program runs once per row. It must exit 0, print nothing, and add exactly the
    // row's lines to the log.
    auto r = testsupport::run({"emit", "--provider", "codex"}, row.payload, fake.run_env(row.capture));
    EXPECT_EQ(r.status, 0) << row.what;
    EXPECT_EQ(r.out, "") << row.what;
    expected.insert(expected.end(), row.appended.begin(), row.appended.end());
    // The Stop row's rollout has turn u1 without plan mode, so it does not wait. Without capture
    // its summary is the generic question.
    EXPECT_EQ(fake.logged("s1"), expected) << row.what;
  }
  // No row may have produced an error, because errors are what would create emit.log.
  EXPECT_FALSE(fs::exists(fake.data / "emit.log")) << read_file(fake.data / "emit.log");

  // A question still waiting when the turn ends stays the session's status.
  auto r = testsupport::run({"emit", "--provider", "codex"},
                            R"({"session_id":"s2","hook_event_name":"Stop","last_assistant_message":"Done."})",
                            fake.run_env());
  EXPECT_EQ(fake.logged("s2").back(), R"(status codex:s2 {"state":"input_required","summary":"Asks: Which db?"})");

  // Refused hooks write only to emit.log; compaction writes not even a log.
  for (const char* payload : {R"({"session_id":"s3","hook_event_name":"SubagentStart"})",
                              R"({"session_id":"s3","agent_id":"s3","hook_event_name":"SubagentStop"})",
                              R"({"session_id":"s3","hook_event_name":"PreCompact"})"})
    EXPECT_EQ(testsupport::run({"emit", "--provider", "codex"}, payload, fake.run_env()).status, 0);
  EXPECT_FALSE(fs::exists(fake.log_path("s3")));
  std::string log = read_file(fake.data / "emit.log");
  EXPECT_NE(log.find("SubagentStart has no agent_id"), std::string::npos) << log;
  EXPECT_NE(log.find("SubagentStop has no agent_id"), std::string::npos) << log;

  // Nothing of Codex's home was written: no file added, removed or changed.
  EXPECT_EQ(fake.codex_files(), codex_files);
}

TEST(CodexEndToEnd, StopReturnsAsSoonAsThePlanIsWritten) {
  // Sanitizers slow the program enough to break the time bound checked below.
  SKIP_UNDER_SANITIZERS("it bounds the time our code takes, which the sanitizers multiply");
  Fake fake;
  auto tp = fake.rollout("2025/12/10", "s1",
                         R"({"type":"turn_context","payload":{"turn_id":"u1","collaboration_mode":{"mode":"plan"}}})" "\n");
  const std::string payload = fmt::format(
      R"({{"session_id":"s1","hook_event_name":"Stop","turn_id":"u1","transcript_path":"{}"}})", tp.string());

  auto started = std::chrono::steady_clock::now();
  testsupport::Result result;
  // The hook runs in its own thread so that the plan can be appended while it waits. `result` is
  // read only after join.
  std::thread hook([&] { result = testsupport::run({"emit", "--provider", "codex"}, payload, fake.run_env()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The Plan item arrives about 400 ms after the start. A hook that polls the rollout should
  // return soon after it appears.
  std::ofstream(tp, std::ios::app)
      << R"({"type":"event_msg","payload":{"type":"item_completed","turn_id":"u1","item":{"type":"Plan"}}})" "\n";
  hook.join();
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.status, 0);
  // No index is set up, so the status carries no title.
  EXPECT_EQ(fake.logged("s1"),
            Lines{R"(status codex:s1 {"state":"input_required","summary":"Plan ready for your review"})"});
  // The full wait would take three seconds.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
