/*
 * Tests view::desktop. A Desktop scans the app's session folder under HOME and parses each session
 * file with parse_session. record_changes appends an input_required status line to a session's
 * event log when its summary is blocked and latest_is_idle finds the log's latest state to be
 * idle. poll fills links with deep links for sessions, and, when the Desktop is built with true,
 * for threads whose rollout files name the app as originator. The fixture points HOME at a
 * temporary folder, so every scan and write touches only files that the tests create.
 */
#include "hook/desktop.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "core/json.hpp"
#include "graph/timeline.hpp"
#include "support.hpp"
#include "support/events.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::write_file;
using view::desktop::AppSession;
using view::desktop::Desktop;

std::string session_json(std::string_view cli, std::string_view extra = "") {
  // sessionId is always "local_" followed by the CLI id. extra is spliced in as more members of
  // the object, so it must start with a comma.
  return fmt::format(R"({{"sessionId":"local_{}","cliSessionId":"{}"{}}})", cli, cli, extra);
}

constexpr std::string_view blocked_extra =
    R"(,"postTurnSummary":{"status_category":"blocked","needs_action":"Approve the push"})";

std::string log_line(std::string_view type, std::string_view node, std::string_view data = "{}") {
  // The timestamp is fixed, and the trailing newline lets lines be concatenated into a whole log.
  return fmt::format(R"({{"v":1,"id":"x","ts":"2024-05-01T12:00:00.000Z","type":"{}","node":"{}","data":{}}})",
                     type, node, data) +
         "\n";
}

std::string status_line(std::string_view node, std::string_view state) {
  return log_line("status", node, fmt::format(R"({{"state":"{}"}})", state));
}

// A home folder with the app's session folder, HOME pointing at it.
class DesktopTest : public testing::Test {
 protected:
  // home_ is declared before env_, so the temporary folder exists before HOME is set to its path.
  DesktopTest() : env_("HOME", home_.path().string()) {
    // The same path that sessions_dir derives from HOME, as the first test checks.
    root = home_.path() / "Library" / "Application Support" / "Claude" / "claude-code-sessions";
    events = home_.path() / "data" / "events";
    fs::create_directories(root);
    fs::create_directories(events);
  }

  // Parent folders are created first, so a test can name any depth, including the wrong ones.
  fs::path put(const fs::path& relative, const std::string& text) {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    write_file(path, text);
    return path;
  }

  fs::path log_of(std::string_view cli) {
    // One log per CLI session, named after the provider and the id, in the folder that
    // record_changes is given.
    return events / fmt::format("claude-code-{}.jsonl", cli);
  }

  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
  fs::path root;
  fs::path events;
};

TEST_F(DesktopTest, SessionsDirUnderHome) {
  // The default Desktop takes its folder from HOME, so the fixture's HOME decides where the scan
  // looks.
  EXPECT_EQ(view::desktop::sessions_dir(), root);
  EXPECT_EQ(Desktop(false).dir, root);
}

// Only local_*.json files exactly two folders below root are recorded. "local_.json" still counts
// because its name is not checked for an id. The expected order is path order, since the rows
// iterate d.sessions.
TEST_F(DesktopTest, FindsFilesExactlyTwoFoldersDown) {
  put("a/b/local_found.json", session_json("found"));
  put("a/b/local_.json", session_json("empty-name"));
  put("local_top.json", session_json("top"));
  put("a/local_one.json", session_json("one"));
  put("a/b/c/local_deep.json", session_json("deep"));
  put("a/b/other.json", session_json("other"));
  put("a/b/local_x.txt", session_json("txt"));
  // A folder reached through a symbolic link counts as a folder.
  fs::create_directories(home_.path() / "elsewhere" / "b");
  write_file(home_.path() / "elsewhere" / "b" / "local_linked.json", session_json("linked"));
  fs::create_directory_symlink(home_.path() / "elsewhere", root / "l");

  Desktop d(false);
  d.rescan();
  std::vector<std::string> found;
  for (const auto& [path, file] : d.sessions) {
    ASSERT_TRUE(file.session) << path;
    found.push_back(file.session->cli_session_id);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"empty-name", "found", "linked"}));
}

TEST_F(DesktopTest, OnlyRegularFilesAreRead) {
  // A device that never ends and a folder in a session file's place give no
  // record, and don't keep the rescan from the other files.
  fs::create_directories(root / "a" / "b");
  fs::create_symlink("/dev/zero", root / "a" / "b" / "local_zero.json");
  fs::create_directories(root / "a" / "b" / "local_dir.json");
  put("a/b/local_s1.json", session_json("s1"));
  Desktop d(false);
  d.rescan();
  // Three entries: the non-regular files are still listed, but with no session, so a rescan can
  // skip them until they change.
  ASSERT_EQ(d.sessions.size(), 3u);
  EXPECT_FALSE(d.sessions.at(root / "a" / "b" / "local_zero.json").session);
  EXPECT_FALSE(d.sessions.at(root / "a" / "b" / "local_dir.json").session);
  EXPECT_TRUE(d.sessions.at(root / "a" / "b" / "local_s1.json").session);
}

TEST_F(DesktopTest, WithoutAFolderReadsNothing) {
  put("a/b/local_s1.json", session_json("s1", blocked_extra));
  write_file(log_of("s1"), status_line("claude-code:s1", "idle"));
  Desktop d(false);
  // With no folder, record_changes and poll must do nothing: no sessions are read, poll reports no
  // change, and the log keeps its single line.
  d.dir.reset();
  d.record_changes(events);
  EXPECT_FALSE(d.poll({}));
  EXPECT_TRUE(d.sessions.empty());
  EXPECT_EQ(lines_of(read_file(log_of("s1"))).size(), 1u);
}

TEST(DesktopParse, SessionFileForms) {
  const std::string id64(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::optional<AppSession> want;
  };
  // The app id must be "local_" plus at most 64 characters with no further "_" and no surrounding
  // space. The CLI id must be non-empty and contain no "." or "/". An archived session gives no
  // record at all.
  const std::vector<Case> cases = {
      {"plain", session_json("s1"), AppSession{"s1", "local_s1", std::nullopt}},
      {"not archived", session_json("s1", R"(,"isArchived":false)"),
       AppSession{"s1", "local_s1", std::nullopt}},
      {"archived", session_json("s1", R"(,"isArchived":true)"), std::nullopt},
      {"64 character app id",
       fmt::format(R"({{"sessionId":"local_{}","cliSessionId":"c"}})", id64),
       AppSession{"c", "local_" + id64, std::nullopt}},
      {"65 character app id",
       fmt::format(R"({{"sessionId":"local_{}a","cliSessionId":"c"}})", id64), std::nullopt},
      {"underscore after prefix", R"({"sessionId":"local_a_b","cliSessionId":"c"})", std::nullopt},
      {"no app id", R"({"cliSessionId":"c"})", std::nullopt},
      {"app id not text", R"({"sessionId":5,"cliSessionId":"c"})", std::nullopt},
      {"app id with space", R"({"sessionId":" local_a","cliSessionId":"c"})", std::nullopt},
      {"cli id with dot", R"({"sessionId":"local_a","cliSessionId":"c.d"})", std::nullopt},
      {"cli id with slash", R"({"sessionId":"local_a","cliSessionId":"../x"})", std::nullopt},
      {"cli id empty", R"({"sessionId":"local_a","cliSessionId":""})", std::nullopt},
      {"not an object", R"(["local_a"])", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(view::desktop::parse_session(c.text), c.want) << c.name;
}

TEST(DesktopParse, BlockedSummary) {
  struct Case {
    const char* name;
    std::string extra;
    std::optional<std::string> want;
  };
  const std::string long_words(250, 'w');
  // The category and the action text are trimmed, and a blank or non-text action falls back to
  // status_detail. If either postTurnSummaryFor or lastAssistantUuid is present, both must be
  // present and equal. Long text is cut to 199 characters plus an ellipsis: 250 "w" characters
  // become 199 "w" characters followed by "…".
  const std::vector<Case> cases = {
      {"blocked", std::string(blocked_extra), "Approve the push"},
      {"spaces around category and text",
       R"(,"postTurnSummary":{"status_category":" blocked\n","needs_action":"  Go  "})", "Go"},
      {"blank action falls back to detail",
       R"(,"postTurnSummary":{"status_category":"blocked","needs_action":"   ","status_detail":" Detail "})",
       "Detail"},
      {"action not text falls back to detail",
       R"(,"postTurnSummary":{"status_category":"blocked","needs_action":3,"status_detail":"Detail"})",
       "Detail"},
      {"neither text", R"(,"postTurnSummary":{"status_category":"blocked"})", std::nullopt},
      {"other category",
       R"(,"postTurnSummary":{"status_category":"done","needs_action":"Go"})", std::nullopt},
      {"summary for the last answer",
       std::string(blocked_extra) + R"(,"postTurnSummaryFor":"u1","lastAssistantUuid":"u1")",
       "Approve the push"},
      {"summary for an earlier answer",
       std::string(blocked_extra) + R"(,"postTurnSummaryFor":"u1","lastAssistantUuid":"u2")",
       std::nullopt},
      {"summary's answer without a last answer",
       std::string(blocked_extra) + R"(,"postTurnSummaryFor":"u1")", std::nullopt},
      {"last answer without the summary's", std::string(blocked_extra) + R"(,"lastAssistantUuid":"u1")",
       std::nullopt},
      {"long text cut",
       fmt::format(R"(,"postTurnSummary":{{"status_category":"blocked","needs_action":"{}"}})",
                   long_words),
       std::string(199, 'w') + "\u2026"},
  };
  for (const Case& c : cases) {
    auto session = view::desktop::parse_session(session_json("s", c.extra));
    ASSERT_TRUE(session) << c.name;
    EXPECT_EQ(session->summary, c.want) << c.name;
  }
}

TEST(DesktopLog, LatestStateIsIdle) {
  const std::string n = "claude-code:s";
  struct Case {
    const char* name;
    std::string log;
    bool want;
  };
  // Only this node's status, session.started and session.ended lines decide the answer; activity,
  // task updates, other nodes and malformed lines are skipped. The answer is true only when the
  // last deciding line is a status of "idle". input_required counts as not idle, which keeps a
  // session from being marked twice.
  const std::vector<Case> cases = {
      {"idle last", log_line("session.started", n) + status_line(n, "idle"), true},
      {"idle then activity and tasks",
       status_line(n, "idle") + log_line("activity", n) + log_line("tasks.updated", n), true},
      {"idle then other node's lines", status_line(n, "idle") + status_line("claude-code:t", "working"),
       true},
      {"idle then malformed lines", status_line(n, "idle") + "{oops\n[1]\n" +
                                        R"({"type":"status","node":5})" + "\n\n",
       true},
      {"idle with CRLF", log_line("activity", n) + "\r\n" + status_line(n, "idle") + "\r\n", true},
      {"idle without final newline", status_line(n, "idle").substr(0, status_line(n, "idle").size() - 1),
       true},
      {"working", status_line(n, "idle") + status_line(n, "working"), false},
      {"already waiting", status_line(n, "idle") + status_line(n, "input_required"), false},
      {"started after idle", status_line(n, "idle") + log_line("session.started", n), false},
      {"ended after idle", status_line(n, "idle") + log_line("session.ended", n), false},
      {"state not text", status_line(n, "idle") + log_line("status", n, R"({"state":1})"), false},
      {"only activity", log_line("activity", n), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view::desktop::latest_is_idle(c.log, n), c.want) << c.name;
  }
}

TEST_F(DesktopTest, MarksABlockedIdleSessionOnce) {
  fs::path file = put("a/b/local_s1.json", session_json("s1", blocked_extra));
  std::string before = status_line("claude-code:s1", "idle");
  write_file(log_of("s1"), before);
  std::string app_before = read_file(file);

  Desktop d(false);
  auto start = std::chrono::system_clock::now();
  d.record_changes(events);
  // The second call adds nothing, because after the first call the log ends with input_required,
  // not idle.
  d.record_changes(events);

  auto lines = lines_of(read_file(log_of("s1")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0] + "\n", before);
  auto line = json::parse(lines[1]);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["type"], "status");
  EXPECT_EQ((*line)["node"], "claude-code:s1");
  EXPECT_FALSE(line->contains("parent"));
  EXPECT_EQ(json::dump((*line)["source"]), R"({"provider":"claude-code","adapter":"claude-app@1"})");
  EXPECT_EQ(json::dump((*line)["data"]), R"({"state":"input_required","summary":"Approve the push"})");
  auto ts = clock::parse((*line)["ts"].get<std::string>());
  ASSERT_TRUE(ts);
  EXPECT_GE(*ts, start - std::chrono::seconds(1));
  // The status line goes only to the event log; the app's session file is left byte for byte as it
  // was.
  EXPECT_EQ(read_file(file), app_before);

  // Once the session works and goes idle again, it is marked again.
  write_file(log_of("s1"), read_file(log_of("s1")) + status_line("claude-code:s1", "working") +
                               status_line("claude-code:s1", "idle"));
  d.record_changes(events);
  // The working and idle lines make the latest state idle again, so one more mark is added: 2 + 2
  // + 1 = 5 lines.
  EXPECT_EQ(lines_of(read_file(log_of("s1"))).size(), 5u);
}

TEST_F(DesktopTest, LeavesOtherSessionsAlone) {
  // Blocked but working; blocked without a log; idle but not blocked;
  // blocked and idle but archived.
  put("a/b/local_work.json", session_json("work", blocked_extra));
  put("a/b/local_nolog.json", session_json("nolog", blocked_extra));
  put("a/b/local_calm.json", session_json("calm"));
  put("a/b/local_old.json", session_json("old", std::string(blocked_extra) + R"(,"isArchived":true)"));
  std::string working = status_line("claude-code:work", "idle") + status_line("claude-code:work", "working");
  write_file(log_of("work"), working);
  write_file(log_of("calm"), status_line("claude-code:calm", "idle"));
  write_file(log_of("old"), status_line("claude-code:old", "idle"));

  Desktop d(false);
  d.record_changes(events);
  // Each session fails one condition, so no log gains a line, and no log is created for the
  // session that had none.
  EXPECT_EQ(read_file(log_of("work")), working);
  EXPECT_FALSE(fs::exists(log_of("nolog")));
  EXPECT_EQ(lines_of(read_file(log_of("calm"))).size(), 1u);
  EXPECT_EQ(lines_of(read_file(log_of("old"))).size(), 1u);
}

TEST_F(DesktopTest, RereadsAFileOnlyWhenItsTimeChanges) {
  fs::path file = put("a/b/local_s1.json", session_json("s1"));
  auto time = fs::last_write_time(file);
  Desktop d(false);
  d.rescan();
  ASSERT_TRUE(d.sessions.at(file).session);
  EXPECT_FALSE(d.sessions.at(file).session->summary);

  write_file(file, session_json("s1", blocked_extra));
  // New content under the old modification time is not read, so the cached record with no summary
  // stays.
  fs::last_write_time(file, time);
  d.rescan();
  EXPECT_FALSE(d.sessions.at(file).session->summary);

  fs::last_write_time(file, time + std::chrono::seconds(5));
  d.rescan();
  EXPECT_EQ(d.sessions.at(file).session->summary, "Approve the push");

  // A file that gave no record isn't read again until its time changes either.
  write_file(file, "{");
  fs::last_write_time(file, time + std::chrono::seconds(10));
  d.rescan();
  EXPECT_FALSE(d.sessions.at(file).session);
  write_file(file, session_json("s1"));
  fs::last_write_time(file, time + std::chrono::seconds(10));
  d.rescan();
  // A failed parse is cached in the same way: valid content written under an unchanged time still
  // gives no record.
  EXPECT_FALSE(d.sessions.at(file).session);

  fs::remove(file);
  d.rescan();
  // A removed file drops out of sessions on the next rescan.
  EXPECT_TRUE(d.sessions.empty());
}

timeline::Timed started(std::string node, std::string data) {
  // Data that is not JSON becomes null, so a test can build a start event with no usable data at
  // all.
  auto value = json::parse(data);
  return timeline::Timed::make(testsupport::envelope("e-" + node, "2024-05-01T12:00:00.000Z",
                                                     "session.started", node,
                                                     value ? *value : json::Value(nullptr)));
}

fs::path rollout(const fs::path& folder, std::string_view name, std::string_view originator) {
  fs::path path = folder / name;
  // The first line is the session_meta record whose payload names the originator; the second line
  // is an ordinary event after it.
  write_file(path, fmt::format(R"({{"type":"session_meta","payload":{{"id":"x","originator":"{}"}}}})",
                               originator) +
                       "\n{\"type\":\"event_msg\"}\n");
  return path;
}

std::string with_transcript(const fs::path& path) {
  return fmt::format(R"({{"transcript_path":"{}"}})", path.string());
}

TEST_F(DesktopTest, PollOffersClaudeLinksAndSaysWhenTheyChange) {
  put("a/b/local_s1.json", session_json("s1"));
  fs::path gone = put("a/b/local_s2.json", session_json("s2", R"(,"isArchived":true)"));
  Desktop d(false);
  // poll returns true only when links changed. The link uses the full app id, "local_s1", and the
  // archived session gets none until it is rewritten unarchived with a newer time.
  EXPECT_TRUE(d.poll({}));
  EXPECT_EQ(d.links, (std::map<std::string, std::string>{
                         {"claude-code:s1", "claude://code/continue?session=local_s1"}}));
  EXPECT_FALSE(d.poll({}));

  write_file(gone, session_json("s2"));
  fs::last_write_time(gone, fs::last_write_time(gone) + std::chrono::seconds(5));
  EXPECT_TRUE(d.poll({}));
  EXPECT_EQ(d.links.size(), 2u);

  fs::remove(gone);
  EXPECT_TRUE(d.poll({}));
  EXPECT_EQ(d.links.size(), 1u);
}

TEST_F(DesktopTest, PollOffersChatGptLinksForThreadsTheAppStarted) {
  fs::path rollouts = home_.path() / "rollouts";
  fs::create_directories(rollouts);
  std::vector<timeline::Timed> events = {
      started("codex:t-app", with_transcript(rollout(rollouts, "a.jsonl", "Codex Desktop"))),
      started("codex:t-cli", with_transcript(rollout(rollouts, "b.jsonl", "codex_cli_rs"))),
      started("codex:t-none", "{}"),
      started("codex:t-missing", with_transcript(rollouts / "missing.jsonl")),
      started("codex:t-app/agent", with_transcript(rollouts / "a.jsonl")),
      started("claude-code:c", with_transcript(rollouts / "a.jsonl")),
  };

  // Built with false, the Desktop reads no rollouts and records no threads, even for thread start
  // events.
  Desktop off(false);
  EXPECT_FALSE(off.poll(events));
  EXPECT_TRUE(off.links.empty());
  EXPECT_TRUE(off.codex_threads.empty());

  Desktop on(true);
  EXPECT_TRUE(on.poll(events));
  // Only the thread whose rollout names the app gets a link. Threads that were checked and failed
  // are kept as false so they are not read again. The node with "/" and the non-thread node are
  // not checked at all. events_seen shows that every event was consumed, so the next poll starts
  // after them.
  EXPECT_EQ(on.links, (std::map<std::string, std::string>{{"codex:t-app", "codex://threads/t-app"}}));
  EXPECT_EQ(on.codex_threads, (std::map<std::string, bool>{{"codex:t-app", true},
                                                            {"codex:t-cli", false},
                                                            {"codex:t-missing", false},
                                                            {"codex:t-none", false}}));
  EXPECT_EQ(on.events_seen, events.size());

  // Each thread is looked at once: a rollout written later isn't read again.
  rollout(rollouts, "missing.jsonl", "Codex Desktop");
  events.push_back(started("codex:t-late", with_transcript(rollouts / "missing.jsonl")));
  EXPECT_TRUE(on.poll(events));
  // The earlier result stays false even though the rollout now exists; only the new thread reads
  // it and adds a second link.
  EXPECT_FALSE(on.codex_threads.at("codex:t-missing"));
  EXPECT_EQ(on.links.size(), 2u);
  // With no new events, nothing changes and poll returns false.
  EXPECT_FALSE(on.poll(events));
}

TEST_F(DesktopTest, StartThatDoesNotReadIsLookedAtAgain) {
  fs::path rollouts = home_.path() / "rollouts";
  fs::create_directories(rollouts);
  std::vector<timeline::Timed> events = {started("codex:t1", R"({"transcript_path":5})")};
  Desktop d(true);
  // A transcript path that is not text leaves the thread unrecorded, unlike a missing path, so a
  // later start event for the same thread is read and gives the link.
  EXPECT_FALSE(d.poll(events));
  EXPECT_FALSE(d.codex_threads.contains("codex:t1"));
  events.push_back(started("codex:t1", with_transcript(rollout(rollouts, "a.jsonl", "Codex Desktop"))));
  EXPECT_TRUE(d.poll(events));
  EXPECT_EQ(d.links.at("codex:t1"), "codex://threads/t1");
}

}  // namespace
