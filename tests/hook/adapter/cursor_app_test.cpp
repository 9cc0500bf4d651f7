/*
 * Tests the adapter's app-side writers, which append events tagged "cursor-app@1" to per-chat
 * JSONL logs. Those writers read the latest state-bearing event, mark chats as waiting from what
 * the app's state database shows, end archived chats and announce cloud agent titles. The helpers
 * `line` and `status` build lines as the hook would write them. AppMachine pairs a temporary
 * home's events folder with a fake app database, so each test sets what the app shows, calls one
 * function and inspects the log's last line. mark_waiting, mark_archived and name_cloud_chats
 * return how many logs they appended to, so repeated calls check that nothing is added twice.
 */
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_app.hpp"
#include "hook/adapter/cursor_cloud_fakes.hpp"
#include "hook/adapter/cursor_fixtures.hpp"
#include "hook/adapter/cursor_internal.hpp"
#include "hook/adapter/cursor_store.hpp"
#include "support.hpp"
#include "support/events.hpp"

namespace {

namespace fs = std::filesystem;
namespace cursor = adapter::cursor;
using namespace std::chrono_literals;
using cursor_cloud_fakes::CloudMachine;
using cursor_cloud_fakes::Metadata;
using cursor_cloud_fakes::WebApi;
using cursor_fixtures::AppDb;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::write_file;

using cursor_cloud_fakes::set_age;

/// One log line of `type` at `node` with `data`, recorded by `adapter`.
std::string line(const std::string& type, const std::string& node, json::Value data,
                 const std::string& adapter = "cursor@1") {
  // A fixed id and timestamp leave the lines differing only by type, node, data and adapter tag.
  // The tag is what the functions under test use to tell the hook's lines ("cursor@1") from their
  // own ("cursor-app@1").
  event::Envelope e = testsupport::envelope("01J0000000000000000000000", "2025-01-01T00:00:00.000Z",
                                            type, node, std::move(data));
  e.source = event::Source{"cursor", std::nullopt, adapter};
  return e.to_json() + "\n";
}

// turn_end is always false. The summary key is added only when one is given, so marks compared by
// their whole data carry no null summary.
std::string status(const std::string& node, const std::string& state,
                   std::optional<std::string> summary = std::nullopt,
                   const std::string& adapter = "cursor@1") {
  json::Value data = {{"state", state}, {"turn_end", false}};
  if (summary) data["summary"] = *summary;
  return line("status", node, data, adapter);
}

// Returns null for an empty or missing log and for a last line that does not parse, so the
// comparisons on it fail instead of reading stale lines.
json::Value last_line_of(const fs::path& log) {
  auto lines = lines_of(read_file(log));
  if (lines.empty()) return nullptr;
  auto v = json::parse(lines.back());
  return v ? *v : nullptr;
}

/// A home folder with the app's state database and an events folder.
struct AppMachine {
  CloudMachine base;  // its own folders; the cloud setting is dropped below
  // Members initialise in declaration order, so `base` must stay first: both `events` and `app`
  // are derived from its folders.
  fs::path events = base.events();
  AppDb app{cursor::app_store(base.home)};

  AppMachine() {
    // Drops the cloud setting from this machine's environment so the app tests run outside a cloud
    // agent.
    base.env.set("CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt);
    fs::create_directories(events);
  }
  // Logs must be named cursor-<chat>.jsonl; the validity test below shows other names are ignored.
  fs::path log(const std::string& chat) const { return events / ("cursor-" + chat + ".jsonl"); }
  /// What the app shows for `chat`: an approval, a question, or nothing.
  void shows(const std::string& chat, std::optional<cursor::Pending> pending) {
    // Deleting every bubbleId:<chat>: row first makes each call replace what the chat showed
    // before instead of adding to it. With nullopt, the chat shows nothing pending.
    app.header(chat, "{}");
    app.run("delete from cursorDiskKV where key like ?1", {AppDb::text("bubbleId:" + chat + ":%")});
    // An approval is a terminal tool call still loading whose review is "Requested"; a question is
    // an ask_question call still loading.
    if (pending == cursor::Pending::Approval)
      app.kv("bubbleId:" + chat + ":1",
             R"({"toolFormerData": {"name": "run_terminal_cmd", "status": "loading", "additionalData": {"reviewData": {"status": "Requested"}}}})");
    if (pending == cursor::Pending::Question)
      app.kv("bubbleId:" + chat + ":2",
             R"({"toolFormerData": {"name": "ask_question", "status": "loading"}})");
  }
};

TEST(CursorApp, AppendedLinesCarryTheAppTagAndTheTimeNow) {
  AppMachine m;
  // The override points to 2001, yet the timestamp checked below must lie within 60 s of the real
  // clock, so app events ignore it.
  m.base.env.set("KESTRUNE_NOW", "2001-02-03T04:05:06Z");
  fs::path log = m.log("c1");
  EXPECT_TRUE(cursor::append_app_event(
      log, cursor::status_draft("cursor:c1", event::State::InputRequired, "Waiting for your approval")));
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 1u);
  auto e = event::Envelope::from_json(lines[0]);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->source, (event::Source{"cursor", std::nullopt, "cursor-app@1"}));
  EXPECT_EQ(e->node, "cursor:c1");
  EXPECT_EQ(e->parent, std::nullopt);
  auto ts = clock::parse(e->ts);
  ASSERT_TRUE(ts);
  EXPECT_LT(std::chrono::abs(*ts - std::chrono::system_clock::now()), 60s);

  // The events folder is not made for it.
  fs::path elsewhere = m.base.tmp / "no-events" / "cursor-c1.jsonl";
  // Appending fails when the parent folder is missing, and the folder is not created.
  EXPECT_FALSE(cursor::append_app_event(elsewhere, cursor::status_draft("cursor:c1", event::State::Working, {})));
  EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
}

// latest_event skips lines that say nothing of the state: may-ask, plan and stop activities, task
// lines, unknown types, a subagent's node, non-JSON text and a line without a type. The earlier
// input_required status therefore wins, with its summary and adapter.
TEST(CursorApp, LatestEventPassesOverLinesThatSayNothingOfTheState) {
  AppMachine m;
  fs::path log = m.log("c1");
  write_file(log, status("cursor:c1", "working") +
                      status("cursor:c1", "input_required", "Asks you a question", "cursor-app@1") +
                      line("activity", "cursor:c1", {{"tool", "Shell"}, {"may_ask", true}}) +
                      line("activity", "cursor:c1", {{"tool", "Plan mode"}}) +
                      line("activity", "cursor:c1", {{"tool", "Turn stopped"}}) +
                      line("tasks.updated", "cursor:c1", {{"items", json::Value::array()}}) +
                      line("task.upserted", "cursor:c1", {{"id", "1"}}) +
                      line("task.deleted", "cursor:c1", {{"id", "1"}}) +
                      line("unknown", "cursor:c1", json::Value::object()) +
                      status("cursor:c1/sub", "idle") + "{not json\n" +
                      R"({"node":"cursor:c1","data":{"state":"idle"}})" "\r\n");
  EXPECT_EQ(cursor::latest_event(log, "cursor:c1"),
            (cursor::LatestEvent{"status", "input_required", "Asks you a question", "cursor-app@1"}));
  // An activity that says what the agent does counts.
  write_file(log, read_file(log) + line("activity", "cursor:c1", {{"tool", "Read"}}));
  EXPECT_EQ(cursor::latest_event(log, "cursor:c1"),
            (cursor::LatestEvent{"activity", std::nullopt, std::nullopt, "cursor@1"}));
  // A node with no lines gives nullopt, and so does a log that does not exist.
  EXPECT_EQ(cursor::latest_event(log, "cursor:c2"), std::nullopt);
  EXPECT_EQ(cursor::latest_event(m.log("c9"), "cursor:c9"), std::nullopt);
}

TEST(CursorApp, WaitingMarkIsAppendedOnceAndEndedOnce) {
  AppMachine m;
  fs::path log = m.log("c1");
  write_file(log, line("session.started", "cursor:c1", json::Value::object()) + status("cursor:c1", "working"));
  m.shows("c1", cursor::Pending::Approval);

  // The mark carries state and summary but no turn_end, unlike the hook's status lines.
  EXPECT_EQ(cursor::mark_waiting(m.events), 1u);
  json::Value mark = last_line_of(log);
  EXPECT_EQ(mark["type"], "status");
  EXPECT_EQ(mark["source"]["adapter"], "cursor-app@1");
  EXPECT_EQ(mark["data"], (json::Value{{"state", "input_required"}, {"summary", "Waiting for your approval"}}));
  EXPECT_EQ(cursor::mark_waiting(m.events), 0u);  // still shown: not again
  EXPECT_EQ(lines_of(read_file(log)).size(), 3u);

  // The hook moved on while the app still shows the approval: marked again.
  write_file(log, read_file(log) + status("cursor:c1", "working"));
  EXPECT_EQ(cursor::mark_waiting(m.events), 1u);
  EXPECT_EQ(cursor::mark_waiting(m.events), 0u);

  // The app shows nothing pending: one "working" ends the mark.
  m.shows("c1", std::nullopt);
  EXPECT_EQ(cursor::mark_waiting(m.events), 1u);
  mark = last_line_of(log);
  EXPECT_EQ(mark["data"], (json::Value{{"state", "working"}}));
  EXPECT_EQ(mark["source"]["adapter"], "cursor-app@1");
  EXPECT_EQ(cursor::mark_waiting(m.events), 0u);
  EXPECT_EQ(lines_of(read_file(log)).size(), 6u);
}

TEST(CursorApp, WaitingMarkDecidedFromTheLastState) {
  using P = cursor::Pending;
  struct Case {
    std::string name;
    std::optional<P> pending;
    // Every log starts with session.started, except in the subagent case.
    std::string tail;                        // the log after its session start
    // nullopt means nothing is appended and the log stays byte for byte the same.
    std::optional<std::string> appended;     // the summary of the mark, "working" for the end
  };
  const std::string n = "cursor:c1";
  // An idle or ended chat is never marked. The hook's own input_required line is still marked, our
  // approval mark is replaced by a question mark, the hook's question is left alone, and task
  // lines are passed over when ending our mark.
  Case cases[] = {
      {"idle turn", P::Approval, status(n, "working") + status(n, "idle"), std::nullopt},
      {"ended chat", P::Question, status(n, "working") + line("session.ended", n, {{"reason", "x"}}),
       std::nullopt},
      {"line before a may-ask activity", P::Approval,
       status(n, "working") + line("activity", n, {{"tool", "Shell"}, {"may_ask", true}}),
       "Waiting for your approval"},
      {"hook's own approval line is not the mark", P::Approval,
       status(n, "input_required", "Waiting for your approval"), "Waiting for your approval"},
      {"question after our approval mark", P::Question,
       status(n, "input_required", "Waiting for your approval", "cursor-app@1"), "Asks you a question"},
      {"our question mark stands", P::Question,
       status(n, "input_required", "Asks you a question", "cursor-app@1"), std::nullopt},
      {"hook's question isn't ended by us", std::nullopt, status(n, "input_required", "Asks: why?"),
       std::nullopt},
      {"our mark ends past task lines", std::nullopt,
       status(n, "input_required", "Asks you a question", "cursor-app@1") +
           line("tasks.updated", n, {{"items", json::Value::array()}}),
       "working"},
      {"only a subagent's lines", P::Approval, status(n + "/sub", "working"), std::nullopt},
  };
  for (const Case& c : cases) {
    AppMachine m;
    fs::path log = m.log("c1");
    // The subagent case has no session start for the chat itself, so the log holds only the
    // subagent's lines.
    std::string before = (c.name == "only a subagent's lines"
                              ? std::string()
                              : line("session.started", n, json::Value::object())) + c.tail;
    write_file(log, before);
    m.shows("c1", c.pending);
    EXPECT_EQ(cursor::mark_waiting(m.events), c.appended ? 1u : 0u) << c.name;
    if (!c.appended) {
      EXPECT_EQ(read_file(log), before) << c.name;
      continue;
    }
    json::Value mark = last_line_of(log);
    if (*c.appended == "working") {
      EXPECT_EQ(mark["data"]["state"], "working") << c.name;
    } else {
      EXPECT_EQ(mark["data"]["state"], "input_required") << c.name;
      EXPECT_EQ(mark["data"]["summary"], *c.appended) << c.name;
    }
  }
}

// Only a1 is marked. Its age of 1799.3 s is under the limit, while 1800.0 s is not, and a negative
// age (a future time) is not either. The empty, 65-character and underscored ids fail, as do the
// wrong extension and prefix.
TEST(CursorApp, WaitingLooksOnlyAtRecentLogsOfValidChats) {
  AppMachine m;
  struct Case {
    std::string file;
    std::string chat;
    double age;
    bool marked;
  } cases[] = {
      {"cursor-a1.jsonl", "a1", 1799.3, true},
      {"cursor-a2.jsonl", "a2", 1800.0, false},
      {"cursor-a3.jsonl", "a3", -60.0, false},
      {"cursor-.jsonl", "", 1.0, false},
      {"cursor-" + std::string(65, 'a') + ".jsonl", std::string(65, 'a'), 1.0, false},
      {"cursor-a_4.jsonl", "a_4", 1.0, false},
      {"cursor-a5.json", "a5", 1.0, false},
      {"codex-a6.jsonl", "a6", 1.0, false},
  };
  for (const Case& c : cases) {
    // Every chat shows an approval, so only the file's name and age decide whether it is marked.
    m.shows(c.chat, cursor::Pending::Approval);
    write_file(m.events / c.file, status("cursor:" + c.chat, "working"));
  }
  for (const Case& c : cases) set_age(m.events / c.file, c.age);
  EXPECT_EQ(cursor::mark_waiting(m.events), 1u);
  for (const Case& c : cases) {
    EXPECT_EQ(lines_of(read_file(m.events / c.file)).size(), c.marked ? 2u : 1u) << c.file;
  }

  // A missing events folder gives 0 rather than an error.
  EXPECT_EQ(cursor::mark_waiting(m.base.tmp / "missing"), 0u);
}

// Only d1 is ended. d2 has already ended, d3 has no log (and none is created), d4 has only a
// subagent's session, d_5 has an invalid id, and d6 is not archived.
TEST(CursorApp, ArchivedChatsEndOnce) {
  AppMachine m;
  auto archive = [&](const std::string& chat, const std::string& log) {
    m.app.header(chat, "{}", true);
    if (!log.empty()) write_file(m.log(chat), log);
  };
  archive("d1", line("session.started", "cursor:d1", json::Value::object()) + status("cursor:d1", "idle") +
                    line("activity", "cursor:d1", {{"tool", "Read"}}));
  archive("d2", status("cursor:d2", "idle") + line("session.ended", "cursor:d2", {{"reason", "done"}}) +
                    line("activity", "cursor:d2", {{"tool", "Read"}}));
  archive("d3", "");
  archive("d4", line("session.started", "cursor:d4/sub", json::Value::object()));
  archive("d_5", status("cursor:d_5", "idle"));
  m.app.header("d6", "{}", false);
  write_file(m.log("d6"), status("cursor:d6", "idle"));
  std::string d2 = read_file(m.log("d2")), d4 = read_file(m.log("d4")), d6 = read_file(m.log("d6"));

  EXPECT_EQ(cursor::mark_archived(m.events), 1u);
  json::Value ended = last_line_of(m.log("d1"));
  EXPECT_EQ(ended["type"], "session.ended");
  EXPECT_EQ(ended["node"], "cursor:d1");
  EXPECT_EQ(ended["data"], (json::Value{{"reason", "archived"}}));
  EXPECT_EQ(ended["source"]["adapter"], "cursor-app@1");
  EXPECT_EQ(read_file(m.log("d2")), d2);
  EXPECT_FALSE(fs::exists(m.log("d3")));
  EXPECT_EQ(read_file(m.log("d4")), d4);
  EXPECT_EQ(lines_of(read_file(m.log("d_5"))).size(), 1u);
  EXPECT_EQ(read_file(m.log("d6")), d6);

  // d1's session.ended line is the latest, so a second call appends nothing and its log stays at 4
  // lines.
  EXPECT_EQ(cursor::mark_archived(m.events), 0u);
  EXPECT_EQ(lines_of(read_file(m.log("d1"))).size(), 4u);
}

TEST(CursorApp, CloudNamesFromTheWebApi) {
  CloudMachine m;
  const std::string secret = "key_SECRET_51ab";
  std::string name = "Agent one";
  WebApi api([&](const std::string& request) {
    // The name is padded with spaces, so the title checked below shows it is trimmed.
    return WebApi::reply("200 OK", json::dump(json::Value{{"name", "  " + name + " "}}));
    (void)request;
  });
  // Points the adapter at the fake web API instead of the real service.
  m.env.set("KESTRUNE_CURSOR_API", api.base());
  fs::create_directories(m.events());
  auto log = [&](const std::string& id) { return m.events() / ("cursor-" + id + ".jsonl"); };
  write_file(log("bc-1"), status("cursor:bc-1", "idle") + line("activity", "cursor:bc-1", {{"tool", "Read"}}));
  write_file(log("bc-2"), status("cursor:bc-2", "idle") + line("session.ended", "cursor:bc-2", json::Value::object()));
  write_file(log("bc-3"), status("cursor:bc-3", "idle"));
  // bc-3 is an hour old and is never asked about; chat_x is not asked about either. Only bc-1 and
  // bc-2 reach the API.
  set_age(log("bc-3"), 3600);
  write_file(log("chat_x"), status("cursor:chat_x", "idle"));
  std::string bc2 = read_file(log("bc-2"));

  cursor::NamesAsked asked;
  EXPECT_EQ(cursor::name_cloud_chats(m.events(), asked), 0u);  // no key, no metadata service
  EXPECT_TRUE(api.requests().empty());
  // The key is padded with whitespace, and the header check below shows it is sent trimmed.
  m.env.set("CURSOR_API_KEY", " " + secret + "\n");

  EXPECT_EQ(cursor::name_cloud_chats(m.events(), asked), 1u);
  json::Value named = last_line_of(log("bc-1"));
  EXPECT_EQ(named["type"], "status");
  EXPECT_EQ(named["source"]["adapter"], "cursor-app@1");
  EXPECT_EQ(named["data"], (json::Value{{"state", "idle"}, {"title", "Agent one"}}));
  EXPECT_EQ(read_file(m.cloud() / "name-bc-1"), "Agent one");
  // The ended chat's name is cached under the cloud folder but not written to its log.
  EXPECT_EQ(read_file(m.cloud() / "name-bc-2"), "Agent one");  // named, not announced
  EXPECT_EQ(read_file(log("bc-2")), bc2);
  std::vector<std::string> paths;
  for (const std::string& r : api.requests()) {
    paths.push_back(cursor_cloud_fakes::request_path(r));
    EXPECT_NE(r.find("\r\nAuthorization: Bearer " + secret + "\r\n"), std::string::npos);
  }
  // Requests may come in any order, so they are sorted before comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/agents/bc-1", "/v1/agents/bc-2"}));

  // Asked again within the minute: not at all.
  EXPECT_EQ(cursor::name_cloud_chats(m.events(), asked), 0u);
  EXPECT_EQ(api.requests().size(), 2u);
  // Asked again later: the unchanged name is not announced again.
  cursor::NamesAsked later;
  EXPECT_EQ(cursor::name_cloud_chats(m.events(), later), 0u);
  EXPECT_EQ(api.requests().size(), 4u);
  EXPECT_EQ(lines_of(read_file(log("bc-1"))).size(), 3u);
  // A new name is.
  name = "Agent one, renamed";
  cursor::NamesAsked renamed;
  EXPECT_EQ(cursor::name_cloud_chats(m.events(), renamed), 1u);
  EXPECT_EQ(last_line_of(log("bc-1"))["data"]["title"], "Agent one, renamed");

  // The API key must not appear in any file written under the data folder.
  for (const auto& e : fs::recursive_directory_iterator(m.data)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path()).find(secret), std::string::npos) << e.path();
    }
  }

  // With the variable unset, the API is still asked for both chats (requests go from 4 to 6). The
  // name has not changed, so nothing is appended.
  testsupport::ScopedEnv app("CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt);
  cursor::NamesAsked outside;
  EXPECT_EQ(cursor::name_cloud_chats(m.events(), outside), 0u);
  EXPECT_EQ(api.requests().size(), 6u);
}

TEST(CursorApp, CloudNamesFromTheMetadataService) {
  CloudMachine m;
  Metadata service(m.socket);
  // The service says this machine runs bc-7, so only that log is named. The title is trimmed of
  // its newline, and the log's latest state "working" is kept.
  service.set("agent/id", Metadata::ok("bc-7"));
  service.set("agent/name", Metadata::ok("Meta name\n"));
  fs::create_directories(m.events());
  auto log = [&](const std::string& id) { return m.events() / ("cursor-" + id + ".jsonl"); };
  write_file(log("bc-7"), status("cursor:bc-7", "working"));
  write_file(log("bc-8"), status("cursor:bc-8", "working"));
  std::string bc8 = read_file(log("bc-8"));

  cursor::NamesAsked asked;
  EXPECT_EQ(cursor::name_cloud_chats(m.events(), asked), 1u);
  EXPECT_EQ(last_line_of(log("bc-7"))["data"]["title"], "Meta name");
  EXPECT_EQ(last_line_of(log("bc-7"))["data"]["state"], "working");
  EXPECT_EQ(read_file(log("bc-8")), bc8);  // not this machine's agent
  EXPECT_FALSE(fs::exists(m.cloud() / "name-bc-8"));

  // The service is asked every time: a new name shows at once.
  service.set("agent/name", Metadata::ok("Meta name 2"));
  EXPECT_EQ(cursor::name_cloud_chats(m.events(), asked), 1u);
  EXPECT_EQ(last_line_of(log("bc-7"))["data"]["title"], "Meta name 2");
  EXPECT_EQ(cursor::name_cloud_chats(m.events(), asked), 0u);
}

}  // namespace
