/*
 * Tests the viewer's name tracking: helpers that store a title or chat state and report whether it
 * changed, the mapping of a chat state onto the timeline's overlay, and Names::refresh, which
 * reads each agent's stores for the nodes named in a list of events. Each test builds a temporary
 * home, points the environment at it, writes stores through the cursor fixtures, and passes an
 * Events list to refresh. The tests then check titles, recent_chats, cli_chats and chat_states.
 * Refresh is called again and again on the same growing list, so the later calls show when a store
 * is read again and when what was already known is kept.
 */
#include "view/names.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hook/adapter/cursor_fixtures.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cursor_fixtures::AppDb;
using cursor_fixtures::CliStore;
using event::TaskItem;
using event::TaskStatus;
using testsupport::TempDir;
using testsupport::write_file;

/// Events in list order, each a line of JSON with the given node and type.
struct Events {
  // The id ends in the list's current size, zero-padded to 22 digits, so each id is distinct and
  // ids sort in the order events were added. Every event shares one timestamp. A failed parse is
  // recorded as a non-fatal expectation. The method returns *this so that calls can be chained.
  Events& add(std::string_view node, std::string_view type, std::string_view data = "{}") {
    auto e = event::Envelope::from_json(fmt::format(
        R"({{"v":1,"id":"01JX{:022}","ts":"2025-06-01T10:00:00.000Z","type":"{}","node":"{}","data":{}}})",
        list.size(), type, node, data));
    EXPECT_TRUE(e) << e.error();
    list.push_back(timeline::Timed::make(std::move(*e)));
    return *this;
  }
  // Passed straight to Names::refresh, which takes the whole list on every call.
  std::vector<timeline::Timed> list;
};

/// Sets a file's modification time `seconds` after a fixed moment, so that a
/// change within one second is still seen.
void touch(const fs::path& path, int seconds) {
  // The time is a fixed offset plus the argument rather than the clock. Two touches with different
  // arguments therefore always give different times, even within one real second. Repeating an
  // argument sets the same time again, which the app-store test relies on to hide a change.
  fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
}

/// A home folder holding each agent's stores, and an environment that
/// points at it.
struct Home {
  // Unsets CODEX_HOME so that a value from the surrounding environment can't lead refresh to an
  // index outside this home.
  Home() { cursor_fixtures::app_setting(env, home()); env.set("CODEX_HOME", std::nullopt); }
  fs::path home() const { return dir.path() / "home"; }
  fs::path chats() const { return home() / ".cursor" / "chats"; }
  fs::path app_db() const { return adapter::cursor::app_store(home()); }
  fs::path index() const { return home() / ".codex" / "session_index.jsonl"; }
  // Declared before env, so env is destroyed first and the environment is restored before the
  // folder goes.
  TempDir dir;
  testsupport::ScopedEnv env;
};

// Leaves the third field empty; the tests compare whole items, so expected and stored items must
// agree on it.
TaskItem item(std::string id, std::string text, TaskStatus status) {
  return TaskItem{std::move(id), std::move(text), std::nullopt, status};
}

TEST(ViewNames, PutsTitlesAndStatesOnlyWhenTheyDiffer) {
  std::map<std::string, std::string> titles;
  bool changed = false;
  // An empty map gains the title, which counts as a change.
  view::names::put_title(changed, titles, "n", "A");
  EXPECT_TRUE(changed);
  // Reset by hand, so the false that follows shows that an equal title left the flag untouched.
  changed = false;
  view::names::put_title(changed, titles, "n", "A");
  EXPECT_FALSE(changed);
  view::names::put_title(changed, titles, "n", "B");
  EXPECT_TRUE(changed);
  EXPECT_EQ(titles.at("n"), "B");

  std::map<std::string, adapter::cursor::ChatState> states;
  adapter::cursor::ChatState state{{item("1", "x", TaskStatus::Pending)}, false, true, std::nullopt};
  // The return value tells whether the map changed. The same state stored twice reports false. A
  // changed pending field reports true. Clearing with nullopt reports true once, then false once
  // the entry is gone.
  EXPECT_TRUE(view::names::put_chat_state(states, "n", state));
  EXPECT_FALSE(view::names::put_chat_state(states, "n", state));
  state.pending = adapter::cursor::Pending::Question;
  EXPECT_TRUE(view::names::put_chat_state(states, "n", state));
  EXPECT_TRUE(view::names::put_chat_state(states, "n", std::nullopt));
  EXPECT_FALSE(view::names::put_chat_state(states, "n", std::nullopt));
}

TEST(ViewNames, ChatStatesBecomeOverlays) {
  using timeline::Ask;
  // The tasks and both flags must pass through to the overlay unchanged in every case; only
  // pending varies.
  adapter::cursor::ChatState state{
      {item("1", "Read", TaskStatus::Completed), item("2", "Edit", TaskStatus::InProgress)},
      true, false, std::nullopt};
  const struct {
    std::optional<adapter::cursor::Pending> pending;
    Ask asks;
  } cases[] = {{std::nullopt, Ask::None},
               {adapter::cursor::Pending::Approval, Ask::Approval},
               {adapter::cursor::Pending::Question, Ask::Question}};
  for (const auto& c : cases) {
    state.pending = c.pending;
    // Streaming the Ask value as an int names the failing case in the output.
    EXPECT_EQ(view::names::cursor_chat(state),
              (timeline::CursorChat{state.tasks, true, false, c.asks}))
        << static_cast<int>(c.asks);
  }
}

TEST(ViewNames, NothingToReadWithoutSessionsOfTheAgents) {
  Home h;
  view::names::Names names;
  Events events;
  events.add("run:r1", "session.started");
  // Only a run node is present, so there is nothing to read: refresh reports no change but still
  // counts the one event as seen.
  EXPECT_FALSE(names.refresh(events.list));
  EXPECT_EQ(names.seen, 1u);
  EXPECT_FALSE(names.codex_index);
  EXPECT_FALSE(names.app_store);  // never looked for
  EXPECT_TRUE(names.titles.empty());
}

TEST(ViewNames, TitlesOfEachAgentAndRereadsOnlyWhatChanged) {
  Home h;
  // Codex's index, a Claude Code transcript, a CLI chat and an app chat.
  fs::create_directories(h.index().parent_path());
  // The name holds a byte that isn't UTF-8.
  write_file(h.index(), "{\"id\":\"t1\",\"thread_name\":\"Codex \xff thread\"}\n");
  // The transcript is kept outside the home; its node finds it only through transcript_path in the
  // event's data.
  const fs::path transcript = h.dir / "t.jsonl";
  write_file(transcript, R"({"type":"custom-title","customTitle":"Claude title"})" "\n");
  CliStore cli(h.chats(), "c1");
  cli.meta(fmt::format(R"({{"latestRootBlobId":"{}"}})", cli.todos({{"a", "Read", 3}})));
  cli.title(R"({"title":"CLI chat"})");
  AppDb(h.app_db()).header("aa", R"({"name":"App chat"})");
  AppDb(h.app_db()).kv("composerData:aa", R"({"todos":[{"id":"t","content":"Ship","status":"pending"}]})");

  Events events;
  // The transcript path goes through json::dump so that it lands in the data as a properly escaped
  // JSON string.
  events.add("codex:t1", "session.started")
      .add("claude-code:s1", "session.started", fmt::format(R"({{"transcript_path":{}}})",
                                                            json::dump(json::Value(transcript.string()))))
      .add("cursor:c1", "session.started")
      .add("cursor:aa", "session.started")
      .add("cursor:aa/sub", "status", R"({"state":"working"})");
  view::names::Names names;
  EXPECT_TRUE(names.refresh(events.list));
  // The byte that isn't UTF-8 comes back as U+FFFD. The subnode cursor:aa/sub gets no title of its
  // own.
  EXPECT_EQ(names.titles, (std::map<std::string, std::string>{{"claude-code:s1", "Claude title"},
                                                              {"codex:t1", "Codex \uFFFD thread"},
                                                              {"cursor:aa", "App chat"},
                                                              {"cursor:c1", "CLI chat"}}));
  // Only top-level chat nodes are listed, with aa first: its subnode's status is the latest event.
  EXPECT_EQ(names.recent_chats, (std::vector<std::string>{"cursor:aa", "cursor:c1"}));
  EXPECT_EQ(names.cli_chats.size(), 1u);
  EXPECT_TRUE(names.cli_chats.contains("cursor:c1"));
  ASSERT_EQ(names.chat_states.size(), 2u);
  EXPECT_EQ(names.chat_states.at("cursor:c1").tasks,
            (std::vector<TaskItem>{item("a", "Read", TaskStatus::Completed)}));
  EXPECT_FALSE(names.chat_states.at("cursor:c1").from_app);
  EXPECT_EQ(names.chat_states.at("cursor:aa").tasks,
            (std::vector<TaskItem>{item("t", "Ship", TaskStatus::Pending)}));
  EXPECT_TRUE(names.chat_states.at("cursor:aa").from_app);

  // Nothing new: nothing changes.
  EXPECT_FALSE(names.refresh(events.list));

  // A transcript rewritten in place at the same size isn't read again; one
  // that grew is.
  write_file(transcript, R"({"type":"custom-title","customTitle":"Claude ti2le"})" "\n");
  // The rewrite keeps the file's length, and the stale title is expected to stay.
  EXPECT_FALSE(names.refresh(events.list));
  write_file(transcript, R"({"type":"custom-title","customTitle":"Claude renamed"})" "\n");
  // The longer content changes the size, and the new title is read.
  EXPECT_TRUE(names.refresh(events.list));
  EXPECT_EQ(names.titles.at("claude-code:s1"), "Claude renamed");

  // A CLI chat's new title shows when its meta.json's time changes.
  cli.title(R"({"title":"CLI renamed"})");
  // meta.json was just written at real time, so a fixed time ten seconds past the fixed moment is
  // certain to differ.
  touch(cli.dir() / "meta.json", 10);
  EXPECT_TRUE(names.refresh(events.list));
  EXPECT_EQ(names.titles.at("cursor:c1"), "CLI renamed");

  // An ended session isn't watched any more; its title stays.
  events.add("claude-code:s1", "session.ended");
  // Ending the session removes its transcript from the watched set without dropping the title
  // already read.
  names.refresh(events.list);
  EXPECT_TRUE(names.transcripts.empty());
  EXPECT_EQ(names.titles.at("claude-code:s1"), "Claude renamed");
}

TEST(ViewNames, ANewCursorChatHasTheAppStoreReadAgain) {
  Home h;
  AppDb(h.app_db()).header("aa", R"({"name":"First"})");
  // The store's time is pinned before the first refresh, so the next pinned write can reuse it
  // exactly.
  touch(h.app_db(), 1);
  Events events;
  events.add("cursor:aa", "session.started");
  view::names::Names names;
  EXPECT_TRUE(names.refresh(events.list));
  // The chat was in the store before its time was taken: the time alone
  // wouldn't tell.
  AppDb(h.app_db()).header("bb", R"({"name":"Second"})");
  // Same time as before, so the store looks unchanged and refresh finds nothing new, even though
  // bb is already in the store.
  touch(h.app_db(), 1);
  EXPECT_FALSE(names.refresh(events.list));
  events.add("cursor:bb", "session.started");
  // The first event naming bb makes refresh read the store again regardless of its time.
  EXPECT_TRUE(names.refresh(events.list));
  EXPECT_EQ(names.titles.at("cursor:bb"), "Second");
}

TEST(ViewNames, TheTwentyMostRecentChatsKeepTheirStates) {
  Home h;
  AppDb app(h.app_db());
  Events events;
  // Twenty-one chats, a00 through a20; each has a pending plan so that a kept state can be told
  // apart from a default one.
  for (int i = 0; i < 21; ++i) {
    const std::string id = fmt::format("a{:02}", i);
    app.header(id, R"({"name":"x","hasPendingPlan":true})");
    events.add("cursor:" + id, "session.started");
  }
  view::names::Names names;
  EXPECT_TRUE(names.refresh(events.list));
  // Only twenty are kept, newest first, so a00, the oldest, is dropped along with its state.
  EXPECT_EQ(names.recent_chats.size(), 20u);
  EXPECT_EQ(names.recent_chats.front(), "cursor:a20");
  EXPECT_FALSE(names.chat_states.contains("cursor:a00"));
  ASSERT_TRUE(names.chat_states.contains("cursor:a01"));
  EXPECT_TRUE(names.chat_states.at("cursor:a01").plan_pending);

  // a00 speaks again: a01 is pushed out, and its state with it.
  events.add("cursor:a00", "status", R"({"state":"idle"})");
  // The status event makes a00 the newest, and a01, now the oldest of twenty-one, drops out
  // together with its state.
  EXPECT_TRUE(names.refresh(events.list));
  EXPECT_FALSE(names.chat_states.contains("cursor:a01"));
  EXPECT_EQ(names.recent_chats.front(), "cursor:a00");
}

TEST(ViewNames, StoresThatCantBeReadLeaveWhatWasKnown) {
  Home h;
  CliStore cli(h.chats(), "c1");
  cli.meta(fmt::format(R"({{"latestRootBlobId":"{}"}})", cli.todos({{"a", "Read", 2}})));
  cli.title(R"({"title":"CLI chat"})");
  AppDb(h.app_db()).header("aa", R"({"name":"App chat"})");
  Events events;
  events.add("cursor:c1", "session.started").add("cursor:aa", "session.started");
  view::names::Names names;
  ASSERT_TRUE(names.refresh(events.list));
  ASSERT_EQ(names.chat_states.size(), 2u);
  const auto before = names.chat_states;

  const fs::path cli_db = cli.dir() / "store.db";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  // Each spoiler damages a database in place; the loop below restores it after checking.
  const Case cases[] = {
      {"not SQLite", [](const fs::path& p) { write_file(p, "this is not a database at all"); }},
      {"truncated",
       [](const fs::path& p) {
         // Keeps the first 100 bytes of the real database, so the file still starts like one but
         // ends early.
         std::string bytes = testsupport::read_file(p);
         write_file(p, bytes.substr(0, 100));
       }},
      {"invalid UTF-8", [](const fs::path& p) { write_file(p, "SQLite format 3\xff\xfe\x80"); }},
  };
  // Only ever increases, so each touch gives a time that no earlier touch used, and refresh has a
  // changed time to react to.
  int second = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Spoils one store at a time, so the other store's readability doesn't mask the result.
    for (const fs::path& db : {cli_db, h.app_db()}) {
      const std::string saved = testsupport::read_file(db);
      c.spoil(db);
      touch(db, ++second);
      names.refresh(events.list);
      EXPECT_EQ(names.chat_states, before);
      EXPECT_EQ(names.titles.at("cursor:aa"), "App chat");
      EXPECT_EQ(names.titles.at("cursor:c1"), "CLI chat");
      // Restoring the bytes and moving the time on lets the next case start from a readable store
      // whose change is visible.
      write_file(db, saved);
      touch(db, ++second);
    }
  }

  // Locked by a writer: the readers give up after their short wait.
  {
    cursor_fixtures::Db writer(h.app_db());
    // The exclusive transaction holds the store locked until the rollback, across the whole
    // refresh.
    writer.exec("begin exclusive");
    touch(h.app_db(), ++second);
    names.refresh(events.list);
    EXPECT_EQ(names.chat_states, before);
    // Releases the lock before the Db goes out of scope, so the next write to the store can
    // proceed.
    writer.exec("rollback");
  }
  // Readable again: read again once its time changes.
  AppDb(h.app_db()).header("aa", R"({"name":"App chat","hasPendingPlan":true})");
  touch(h.app_db(), ++second);
  EXPECT_TRUE(names.refresh(events.list));
  // The state comes from the new header, proving that the earlier failures didn't stop later
  // reads.
  EXPECT_TRUE(names.chat_states.at("cursor:aa").plan_pending);
}

}  // namespace
