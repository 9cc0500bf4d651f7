#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_fixtures.hpp"
#include "hook/adapter/cursor_store.hpp"

namespace {

namespace cursor = adapter::cursor;
namespace fs = std::filesystem;
using cursor_fixtures::AppDb;
using cursor_fixtures::CliStore;
using cursor_fixtures::Db;
using cursor_fixtures::Env;
using cursor_fixtures::Proto;
using cursor_fixtures::Snapshot;
using event::TaskItem;
using event::TaskStatus;
using testsupport::TempDir;

// The third member is left std::nullopt, which is what every expected item in these tests carries.
TaskItem item(std::string id, std::string text, TaskStatus status) {
  return TaskItem{std::move(id), std::move(text), std::nullopt, status};
}

// ---- Protobuf ------------------------------------------------------------------------

// Renders decoded fields as "1=7 2='ab'".
std::string render(const std::vector<std::pair<std::uint64_t, cursor::ProtoValue>>& fields) {
  // Fields are joined in decode order with single spaces, so a field number that occurs twice
  // shows up twice. A varint prints as its number and a length-delimited value as its bytes in
  // quotes.
  std::string out;
  for (const auto& [number, value] : fields) {
    if (!out.empty()) out += ' ';
    if (const auto* n = std::get_if<std::uint64_t>(&value))
      out += fmt::format("{}={}", number, *n);
    else
      out += fmt::format("{}='{}'", number, std::get<std::string_view>(value));
  }
  return out;
}

TEST(CursorProto, DecodesLenientlyAndStopsAtMalformedData) {
  // Nine 0xff bytes: each is a varint byte with its continuation bit set and all seven payload
  // bits on.
  const std::string ten_ff = std::string(9, '\xff');
  struct Case {
    std::string bytes;
    const char* fields;
  };
  // As a worked case, number(1, 150) writes tag 0x08 and then 150 as the two bytes 0x96 0x01,
  // which decode back to "1=150". The ~0ULL - 1 length would wrap if added to the read position,
  // so the expected "1=1" requires it to be taken as malformed. In the bits-beyond-64 case, tag
  // 0x10 is field 2 as a varint, and nine full bytes plus 0x7f give 2^64-1.
  const Case cases[] = {
      {Proto().number(1, 150).bytes(2, "ab").number(3, 0).str(), "1=150 2='ab' 3=0"},
      // Fixed-width fields are skipped, not listed.
      {Proto().raw("\x09" + std::string(8, 'x')).raw("\x15" "abcd").number(4, 1).str(), "4=1"},
      // Cut inside a length-delimited field: the fields before it.
      {Proto().number(1, 1).raw("\x12\x05" "ab").str(), "1=1"},
      // A length near 2^64 is malformed, not a huge read.
      {Proto().number(1, 1).raw("\x12" + ten_ff + "\x01" "abc").str(), "1=1"},
      {Proto().number(1, 1).raw("\x12" + Proto::varint(~0ULL - 1) + "abc").str(), "1=1"},
      // A tenth varint byte with its high bit set ends the decoding.
      {Proto().number(1, 1).raw("\x10" + ten_ff + "\xff\x01").str(), "1=1"},
      // Bits beyond 64 are dropped.
      {"\x10" + ten_ff + "\x7f", "2=18446744073709551615"},
      // A skipped fixed field that runs past the end, a group, a varint cut short.
      {Proto().number(1, 1).raw("\x09" "abc").str(), "1=1"},
      {Proto().number(1, 1).raw("\x0b").number(2, 2).str(), "1=1"},
      {Proto().number(1, 1).raw("\x10\x80").str(), "1=1"},
      {Proto().bytes(5, "").str(), "5=''"},
      {"", ""},
  };
  // The inputs hold raw non-printable bytes, so a failure reports them in hex.
  for (const Case& c : cases) EXPECT_EQ(render(cursor::proto_fields(c.bytes)), c.fields) << cursor_fixtures::hex(c.bytes);
}

TEST(CursorProto, NeverReadsOutsideTheMessage) {
  // The fixed seed makes the 20000 random inputs identical on every run, so a failure reproduces.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 23 bytes, and each byte is uniform over 0..255.
    std::string bytes(static_cast<std::size_t>(random() % 24), '\0');
    for (char& b : bytes) b = static_cast<char>(byte(random));
    // Only length-delimited values are checked. Each view must start at or after the buffer's
    // first byte and end no later than one past its last byte.
    for (const auto& [number, value] : cursor::proto_fields(bytes)) {
      if (const auto* slice = std::get_if<std::string_view>(&value)) {
        ASSERT_GE(slice->data(), bytes.data());
        ASSERT_LE(slice->data() + slice->size(), bytes.data() + bytes.size());
      }
    }
  }
}

TEST(CursorProto, TodosFromTheRootBlob) {
  // Traced against the expected list: status 2 gives InProgress, 3 and 4 give Completed, and 1
  // gives Pending. Status 5 ("c"), a missing text ("d") and an unset id ("e") drop the item. The
  // 300-character text of "g" comes back as 199 characters plus an ellipsis.
  std::map<std::string, std::string> blobs = {
      {"a", Proto().bytes(1, "t1").bytes(2, "Write tests").number(3, 2).str()},
      // The second id wins; status 4 is completed.
      {"b", Proto().bytes(1, "old").bytes(1, "t2").bytes(2, "Ship").number(3, 4).str()},
      {"c", Proto().bytes(1, "t3").bytes(2, "Unknown status").number(3, 5).str()},
      {"d", Proto().bytes(1, "t4").number(3, 1).str()},  // no text
      // An id that isn't UTF-8 unsets it.
      {"e", Proto().bytes(1, "t5").bytes(1, "\xff").bytes(2, "x").number(3, 1).str()},
      // Empty id and text are items; a varint field 1 is ignored.
      {"f", Proto().bytes(1, "").number(1, 9).bytes(2, "").number(3, 1).str()},
      {"g", Proto().bytes(1, "t7").bytes(2, std::string(300, 'y')).number(3, 3).str()},
  };
  // Stands in for the blob table: it answers the blob stored under an id, or nullopt for an id
  // such as "missing".
  auto lookup = [&](std::string_view id) -> std::optional<std::string> {
    auto found = blobs.find(std::string(id));
    if (found == blobs.end()) return std::nullopt;
    return found->second;
  };
  std::string root = Proto()
                         .bytes(3, "b")
                         .number(3, 12)  // a varint field 3 names no blob
                         .bytes(3, "missing")
                         .bytes(3, "a")
                         .bytes(2, "c")
                         .bytes(3, "c")
                         .bytes(3, "d")
                         .bytes(3, "e")
                         .bytes(3, "f")
                         .bytes(3, "g")
                         .str();
  std::vector<TaskItem> expected = {item("t2", "Ship", TaskStatus::Completed),
                                    item("t1", "Write tests", TaskStatus::InProgress),
                                    item("", "", TaskStatus::Pending),
                                    item("t7", std::string(199, 'y') + "\u2026", TaskStatus::Completed)};
  // The expected order follows the root's references, not the blob ids.
  EXPECT_EQ(cursor::cli_todos(root, lookup), expected);
}

// ---- Small texts ---------------------------------------------------------------------

TEST(CursorStoreTexts, ChatIdsHexAndFirstLines) {
  // The accepted ids use only hex digits of either case and hyphens, with lengths from 1 to 64.
  for (const std::string& id : std::vector<std::string>{"0", "ab-CD-09", std::string(64, 'f')}) {
    EXPECT_TRUE(cursor::valid_chat_id(id)) << id;
  }
  // These are rejected for being empty, being 65 characters long, holding a slash, underscore,
  // non-hex letter or space, being "..", or being non-ASCII.
  for (const std::string& id : std::vector<std::string>{"", std::string(65, 'a'), "ab/cd", "ab_cd", "abg", "a b", "..", "é"}) {
    EXPECT_FALSE(cursor::valid_chat_id(id)) << id;
  }

  // Surrounding whitespace is trimmed and case is ignored. The length argument 3 keeps the leading
  // NUL byte, which a C-string literal alone would cut off.
  EXPECT_EQ(cursor::hex_bytes(" 00fFa1\n"), std::string("\x00\xff\xa1", 3));
  EXPECT_EQ(cursor::hex_bytes(""), "");
  // An odd digit count, a non-hex digit, and whitespace between digits each give nullopt.
  EXPECT_EQ(cursor::hex_bytes("abc"), std::nullopt);
  EXPECT_EQ(cursor::hex_bytes("0g"), std::nullopt);
  EXPECT_EQ(cursor::hex_bytes("0 1f"), std::nullopt);

  // Only the text before the first line break is kept. It is trimmed of spaces, the \r and a
  // leading no-break space. A text that starts with a newline gives an empty line.
  EXPECT_EQ(cursor::first_line("  word \r\nmore\nlines"), "word");
  EXPECT_EQ(cursor::first_line("\u00a0whole text "), "whole text");
  EXPECT_EQ(cursor::first_line("\nsecond"), "");
  EXPECT_EQ(cursor::first_line(""), "");
}

TEST(CursorStoreTexts, TaskItemsOfTheApp) {
  // The items traced: "First" has no id and gets its 1-based position "1". "Second" has an empty
  // id and gets "2", and "cancelled" maps to Completed. The "done" status, the missing content and
  // the non-object entry are each dropped.
  auto todos = json::parse(R"([
    {"content": "First", "status": "pending"},
    {"id": "", "content": "Second", "status": "cancelled"},
    {"id": "x", "content": "Bad status", "status": "done"},
    {"id": "y", "status": "pending"},
    "not an object",
    {"id": "z", "content": "Last", "status": "in_progress"}
  ])");
  ASSERT_TRUE(todos);
  std::vector<TaskItem> expected = {item("1", "First", TaskStatus::Pending),
                                    item("2", "Second", TaskStatus::Completed),
                                    item("z", "Last", TaskStatus::InProgress)};
  EXPECT_EQ(cursor::todos_in(*todos), expected);
  // A JSON value that is not an array gives no items.
  EXPECT_TRUE(cursor::todos_in(json::Value::object()).empty());
  // Both spellings of cancelled map to Completed, and matching is case sensitive.
  EXPECT_EQ(cursor::task_status("canceled"), TaskStatus::Completed);
  EXPECT_EQ(cursor::task_status("Pending"), std::nullopt);
}

// ---- The app's state database --------------------------------------------------------

struct AppFixture {
  TempDir tmp;
  // db is declared after tmp, so tmp is already constructed when this initializer calls
  // tmp.path().
  fs::path db = tmp.path() / "state.vscdb";
};

TEST(CursorAppStore, TitlesAndArchivedChats) {
  AppFixture f;
  {
    // The block closes the writer's connection before any read.
    AppDb app(f.db);
    // Names are expected trimmed. A name of only spaces, a header without a name ("cc") and a
    // non-text name are left out of the titles. "dd"'s 300-character name is cut to 199 characters
    // plus an ellipsis.
    app.header("aa", R"({"name": "  Fix the build  "})")
        .header("bb", R"({"name": "   "})")
        .header("cc", R"({"other": 1})", true)
        .header("dd", fmt::format(R"({{"name": "{}"}})", std::string(300, 'n')), true)
        .header("ee", R"({"name": 7})");  // not a text: the row is skipped
  }
  using Titles = std::map<std::string, std::string>;
  // std::nullopt asks for every chat. An id asks for that chat only.
  EXPECT_EQ(cursor::app_titles(f.db, std::nullopt),
            (Titles{{"aa", "Fix the build"}, {"dd", std::string(199, 'n') + "\u2026"}}));
  EXPECT_EQ(cursor::app_titles(f.db, "aa"), (Titles{{"aa", "Fix the build"}}));
  // A valid id that no row has gives an empty map, not nullopt.
  EXPECT_EQ(cursor::app_titles(f.db, "ab"), Titles{});
  // An id that can't be a chat's never reaches the store.
  EXPECT_EQ(cursor::app_titles(f.db, "aa' or 1=1 --"), std::nullopt);
  // The archived flag is read whether or not the chat has a title.
  EXPECT_EQ(cursor::archived_chats(f.db), (std::set<std::string>{"cc", "dd"}));
}

TEST(CursorAppStore, PlanFlagTakesOnlyIntegers) {
  struct Case {
    const char* header;
    std::optional<bool> plan_pending;  // none: the whole read gives nothing
  };
  // True and 1 mean pending. 0, false, 2 and a missing key mean not pending. A text or a 1.0 makes
  // app_chat give nothing at all.
  const Case cases[] = {
      {R"({"hasPendingPlan": true})", true},  {R"({"hasPendingPlan": 1})", true},
      {R"({"hasPendingPlan": 0})", false},    {R"({"hasPendingPlan": false})", false},
      {R"({"hasPendingPlan": 2})", false},    {R"({})", false},
      {R"({"hasPendingPlan": "true"})", std::nullopt},
      {R"({"hasPendingPlan": 1.0})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder and store.
    AppFixture f;
    // The temporary AppDb is destroyed at the end of this statement, closing the store before it
    // is read.
    AppDb(f.db).header("aa", c.header);
    auto state = cursor::app_chat(f.db, "aa");
    ASSERT_EQ(state.has_value(), c.plan_pending.has_value()) << c.header;
    if (state) {
      EXPECT_EQ(state->plan_pending, *c.plan_pending) << c.header;
      EXPECT_TRUE(state->from_app);
    }
  }
}

TEST(CursorAppStore, ChatStateWithTasksAndPendingTools) {
  AppFixture f;
  AppDb app(f.db);
  // Writes key "bubbleId:{chat}:{bubble}", whose value wraps the tool's JSON under toolFormerData.
  auto bubble = [&](const std::string& chat, const std::string& bubble, const std::string& tool) {
    app.kv(fmt::format("bubbleId:{}:{}", chat, bubble), fmt::format(R"({{"toolFormerData": {}}})", tool));
  };
  app.header("aa", "{}").header("ab", "{}").header("abc", "{}").header("ad", "{}");
  app.kv("composerData:aa", R"({"todos": [{"id": "t1", "content": "Plan", "status": "completed"}]})");
  app.kv("composerData:ab", R"({"todos": "not a list"})");
  // aa: a question, then a plan waiting for review, then an approval.
  bubble("aa", "1", R"({"name": "ask_question", "status": "loading"})");
  bubble("aa", "2", R"({"name": "create_plan", "status": "loading", "additionalData": {"reviewData": {"status": "Requested"}}})");
  bubble("aa", "3", R"({"name": "run_terminal_cmd", "status": "loading", "additionalData": {"reviewData": {"status": "Requested"}}})");
  // ab: an answered question and a pending question; a plan review only.
  bubble("ab", "1", R"({"name": "ask_question", "status": "loading", "userDecision": "accepted"})");
  // The accepted question has a userDecision and is not expected to count as pending.
  bubble("ab", "2", R"({"name": "create_plan", "status": "loading", "additionalData": {"reviewData": {"status": "Requested"}}})");
  bubble("ab", "3", R"({"name": "ask_question", "status": "loading"})");
  // abc's approval is not ab's although its key shares the prefix "bubbleId:ab".
  bubble("abc", "1", R"({"name": "edit", "status": "loading", "additionalData": {"reviewData": {"status": "Requested"}}})");
  // ad: finished tools only, and a value that merely mentions the word.
  bubble("ad", "1", R"({"name": "ask_question", "status": "completed"})");
  // The key has the bubble shape, but its value holds the word only as text, not as a field.
  app.kv("bubbleId:ad:2", R"({"text": "toolFormerData"})");

  auto aa = cursor::app_chat(f.db, "aa");
  ASSERT_TRUE(aa);
  EXPECT_EQ(aa->tasks, std::vector<TaskItem>{item("t1", "Plan", TaskStatus::Completed)});
  EXPECT_EQ(aa->pending, cursor::Pending::Approval);

  auto ab = cursor::app_chat(f.db, "ab");
  ASSERT_TRUE(ab);
  EXPECT_TRUE(ab->tasks.empty());
  EXPECT_EQ(ab->pending, cursor::Pending::Question);

  auto ad = cursor::app_chat(f.db, "ad");
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->pending, std::nullopt);
  EXPECT_EQ(cursor::app_chat(f.db, "abc")->pending, cursor::Pending::Approval);
  // A chat the app doesn't know, and an id that can't be a chat's.
  EXPECT_EQ(cursor::app_chat(f.db, "ae"), std::nullopt);
  EXPECT_EQ(cursor::app_chat(f.db, "aa:"), std::nullopt);
}

// Stores that can't be read give nothing, never an error, and quickly.
TEST(CursorAppStore, UnreadableStoresGiveNothing) {
  AppFixture good;
  AppDb(good.db).header("aa", R"({"name": "Title"})");
  // The good store's bytes are the source of the truncated case.
  std::string bytes = testsupport::read_file(good.db);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"empty", [](const fs::path& p) { testsupport::write_file(p, ""); }},
      {"not a database", [](const fs::path& p) { testsupport::write_file(p, std::string(8192, 'x')); }},
      {"truncated", [&](const fs::path& p) { testsupport::write_file(p, bytes.substr(0, 100)); }},
      {"without the tables", [](const fs::path& p) { Db(p).exec("create table other (x)"); }},
  };
  for (const Case& c : cases) {
    AppFixture f;
    c.make(f.db);
    EXPECT_EQ(cursor::app_chat(f.db, "aa"), std::nullopt) << c.what;
    EXPECT_EQ(cursor::app_titles(f.db, std::nullopt), std::nullopt) << c.what;
    EXPECT_EQ(cursor::archived_chats(f.db), std::nullopt) << c.what;
    // A missing store is never created.
    if (std::string(c.what) == "missing") {
      // The read must not create the file it was asked to open.
      EXPECT_FALSE(fs::exists(f.db));
    }
  }

  // Locked by a writer: given up after the busy time-out.
  Db writer(good.db);
  writer.exec("begin exclusive; update composerHeaders set value = '{}'");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cursor::app_titles(good.db, "aa"), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  // The read is expected to wait at least 150 ms before giving up, and well under 5 s.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
  writer.exec("rollback");
  // The rolled-back update never commits, so the original title is read again.
  EXPECT_EQ(cursor::app_titles(good.db, "aa"), (std::map<std::string, std::string>{{"aa", "Title"}}));
}

// Reading leaves the store's bytes, time and folder as they were, in
// either journal mode, and sees what a running writer has committed.
TEST(CursorAppStore, ReadingLeavesNothingBehind) {
  for (bool wal : {false, true}) {
    AppFixture f;
    AppDb(f.db, wal).header("aa", R"({"name": "Title", "hasPendingPlan": true})");
    // The snapshot holds the bytes, mtime and folder names, so it also catches any -journal, -wal
    // or -shm file left beside the store.
    auto before = Snapshot::of(f.db);
    // Reading twice also covers a read made after an earlier read.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(cursor::app_titles(f.db, "aa")) << wal;
      EXPECT_TRUE(cursor::app_chat(f.db, "aa")) << wal;
      EXPECT_TRUE(cursor::archived_chats(f.db)) << wal;
    }
    before.expect_same(f.db);
  }
  // A write-ahead log kept after its writer closed, without its index: the
  // read makes no index beside it.
  {
    AppFixture f;
    {
      AppDb app(f.db, true);
      int keep = 1;
      // SQLITE_FCNTL_PERSIST_WAL set to 1 keeps the -wal file after the last connection closes.
      ASSERT_EQ(sqlite3_file_control(app.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep), SQLITE_OK);
      app.header("aa", R"({"name": "Kept"})");
    }
    ASSERT_TRUE(fs::exists(f.db.string() + "-wal"));
    // With the -shm index removed, the snapshot's folder names show whether the read recreates it.
    fs::remove(f.db.string() + "-shm");
    auto before = Snapshot::of(f.db);
    EXPECT_EQ(cursor::app_titles(f.db, "aa"), (std::map<std::string, std::string>{{"aa", "Kept"}}));
    before.expect_same(f.db);
  }
  // With Cursor running, the write-ahead log holds the latest commits.
  AppFixture f;
  AppDb app(f.db, true);
  // A wal_autocheckpoint of 0 turns off automatic checkpoints. The commit then stays only in the
  // -wal file, and app_titles must read it from there while app is open.
  app.exec("pragma wal_autocheckpoint = 0");
  app.header("aa", R"({"name": "Later"})");
  ASSERT_TRUE(fs::exists(f.db.string() + "-wal"));
  EXPECT_EQ(cursor::app_titles(f.db, "aa"), (std::map<std::string, std::string>{{"aa", "Later"}}));
}

// ---- The command-line agent's chat stores --------------------------------------------

TEST(CursorCliStore, ChatStateFromMetaAndBlobs) {
  TempDir tmp;
  fs::path chats = tmp.path() / "chats";
  // The empty workspace must be passed over when looking for "c1" under "ws2".
  fs::create_directories(chats / "empty-workspace");
  CliStore chat(chats, "c1", "ws2");
  // Status 3 is expected as Completed, 2 as InProgress, and 9 is dropped. The root id comes back
  // in hex, the form latestRootBlobId holds.
  std::string root = chat.todos({{"a", "Read", 3}, {"b", "Write", 2}, {"c", "Bad", 9}});
  chat.meta(fmt::format(
      R"({{"latestRootBlobId": "{}", "mode": "plan", "approvalMode": "auto-review",
          "isRunEverything": true, "subagentInfo": {{"parentAgentId": "p1", "toolCallId": "call\n2"}}}})",
      root));
  auto state = cursor::cli_chat(chats, "c1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tasks, (std::vector<TaskItem>{item("a", "Read", TaskStatus::Completed),
                                                 item("b", "Write", TaskStatus::InProgress)}));
  EXPECT_EQ(state->mode, "plan");
  EXPECT_EQ(state->approval_mode, "auto-review");
  EXPECT_TRUE(state->run_everything);
  // With no rootParentAgentId, the second member is expected to repeat the parent "p1". The
  // toolCallId keeps its newline.
  EXPECT_EQ(state->subagent, (cursor::SubagentInfo{"p1", "p1", "call\n2", std::nullopt}));
  EXPECT_EQ(cursor::cli_chat_dir(chats, "c1"), chats / "ws2" / "c1");
  EXPECT_EQ(cursor::cli_chat_dir(chats, "c2"), std::nullopt);
  // An id with path parts is rejected rather than resolved to ws2/c1.
  EXPECT_EQ(cursor::cli_chat_dir(chats, "../ws2/c1"), std::nullopt);

  struct Case {
    std::string meta;
    std::optional<cursor::CliChat> expected;
  };
  cursor::CliChat plain;
  cursor::CliChat sub;
  sub.subagent = cursor::SubagentInfo{"p", "r", "t", "explore"};
  // A text "true" is not taken as run-everything, and "zz" is not hex. A subagent needs a
  // non-empty toolCallId. Trailing whitespace after the JSON is accepted, but cut-off JSON gives
  // nothing.
  const Case cases[] = {
      // No root blob id, or one that names nothing: an empty task list.
      {R"({"mode": ""})", plain},
      {R"({"latestRootBlobId": "00ff", "isRunEverything": "true"})", plain},
      {R"({"latestRootBlobId": "zz"})", plain},
      {R"({"subagentInfo": {"parentAgentId": "p", "rootParentAgentId": "r", "toolCallId": "t", "typeName": "explore"}})", sub},
      {R"({"subagentInfo": {"parentAgentId": "p", "toolCallId": ""}})", plain},
      {"{\"mode\": \"x\"} \n", [] { cursor::CliChat c; c.mode = "x"; return c; }()},
      {R"({"mode": )", std::nullopt},
  };
  for (const Case& c : cases) {
    // insert or replace rewrites row '0' on each pass, so each case sees only its own meta.
    chat.meta(c.meta);
    EXPECT_EQ(cursor::cli_chat(chats, "c1"), c.expected) << c.meta;
  }
  // A meta value with an odd number of digits, or stored as a blob.
  chat.db().run("update meta set value = ?1", {Db::text("7b7")});
  EXPECT_EQ(cursor::cli_chat(chats, "c1"), std::nullopt);
  chat.db().run("update meta set value = ?1", {Db::blob("7b7d")});
  EXPECT_EQ(cursor::cli_chat(chats, "c1"), std::nullopt);
  chat.db().exec("delete from meta");
  EXPECT_EQ(cursor::cli_chat(chats, "c1"), std::nullopt);
}

TEST(CursorCliStore, UnreadableStoresGiveNothing) {
  TempDir tmp;
  fs::path chats = tmp.path() / "chats";
  fs::create_directories(chats / "ws" / "c1");
  // A chat folder without store.db gives nothing, and the file must not be created.
  EXPECT_EQ(cursor::cli_chat(chats, "c1"), std::nullopt);  // no store.db
  EXPECT_FALSE(fs::exists(chats / "ws" / "c1" / "store.db"));
  // The file holds only the header text, not a database.
  testsupport::write_file(chats / "ws" / "c1" / "store.db", "SQLite format 3");
  EXPECT_EQ(cursor::cli_chat(chats, "c1"), std::nullopt);
  EXPECT_EQ(cursor::cli_chat(tmp.path() / "nowhere", "c1"), std::nullopt);
}

TEST(CursorCliStore, Titles) {
  TempDir tmp;
  fs::path chats = tmp.path() / "chats";
  CliStore chat(chats, "c1");
  struct Case {
    std::string meta;
    std::optional<std::string> title;
  };
  // Titles are trimmed. Blank, non-text and non-JSON titles give nothing, and long ones are cut to
  // 199 characters plus an ellipsis.
  const Case cases[] = {
      {R"({"title": " Refactor \n"})", "Refactor"},
      {R"({"title": "   "})", std::nullopt},
      {R"({"title": 3})", std::nullopt},
      {"not json", std::nullopt},
      {fmt::format(R"({{"title": "{}"}})", std::string(300, 't')), std::string(199, 't') + "\u2026"},
  };
  for (const Case& c : cases) {
    // meta.json is rewritten for each case.
    chat.title(c.meta);
    EXPECT_EQ(cursor::cli_title(chats, "c1"), c.title) << c.meta;
  }
}

// ---- Titles on the hook path ---------------------------------------------------------

TEST(CursorTitles, OneSourcePerSetting) {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  // "c1" has a title in both sources. "c2" exists only as a CLI chat, without a title.
  AppDb(cursor::app_store(home)).header("c1", R"({"name": "App title"})");
  CliStore(cursor::cli_chats(home), "c1").title(R"({"title": "CLI title"})");
  CliStore(cursor::cli_chats(home), "c2");

  Env env;
  // With all the setting variables cleared, the app's store is the source.
  cursor_fixtures::app_setting(env, home);
  EXPECT_EQ(cursor::title_of("c1"), "App title");
  EXPECT_EQ(cursor::title_of("c2"), std::nullopt);
  // Having CURSOR_INVOKED_AS set, even to an empty value, switches to the CLI source.
  env.set("CURSOR_INVOKED_AS", "");
  EXPECT_EQ(cursor::title_of("c1"), "CLI title");
  // The CLI chat without a title doesn't fall back on the app's store.
  EXPECT_EQ(cursor::title_of("c2"), std::nullopt);
  // Having CLOUD_AGENT_ALL_SECRET_NAMES set, even to an empty value, gives no title from either
  // source.
  env.set("CLOUD_AGENT_ALL_SECRET_NAMES", "");
  EXPECT_EQ(cursor::title_of("c1"), std::nullopt);
}

TEST(CursorIdentity, NodeIdsAndCloudIds) {
  EXPECT_EQ(cursor::node_id("c1", std::nullopt), "cursor:c1");
  // The sub id is appended after a "/", and slashes in it are kept.
  EXPECT_EQ(cursor::node_id("c1", "s/1"), "cursor:c1/s/1");
  for (const std::string& id : std::vector<std::string>{"bc-0a1B-ff", "bc-bc-12", "0a1b", "bc", std::string(64, 'a')}) {
    EXPECT_TRUE(cursor::is_cloud_id(id)) << id;
  }
  // These are rejected: a bare "bc-", non-hex characters after it, an empty id, 65 characters, and
  // a trailing "bc-".
  for (const std::string& id : std::vector<std::string>{"bc-", "bc-xyz", "", std::string(65, 'a'), "bc-bc-"}) {
    EXPECT_FALSE(cursor::is_cloud_id(id)) << id;
  }
  Env env;
  env.set("CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt);
  EXPECT_FALSE(cursor::in_cloud());
  env.set("CLOUD_AGENT_ALL_SECRET_NAMES", "");
  // Only the presence of the variable counts, not its value.
  EXPECT_TRUE(cursor::in_cloud());
}

}  // namespace
