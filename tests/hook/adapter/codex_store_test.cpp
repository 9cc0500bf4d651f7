// The readers of Codex's files and of a Codex session's own log, on a fake
// Codex home built by the tests.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "hook/adapter/codex_internal.hpp"
#include "support.hpp"

namespace {

namespace codex = adapter::codex;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

using Env = testsupport::ScopedEnv;

// Turns each path into its text relative to root, keeping the order, so the expected lists below
// can be written as short relative names.
std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
  return out;
}

// title_in must let the last line carrying the exact id decide, even when that line clears the
// name. The name is trimmed, and a name holding only blanks (an ideographic space among them)
// counts as none. An id such as "t10" must not match "t1". Cut or unparseable lines and a numeric
// id are skipped, and CRLF endings are accepted. A 300-character name comes back as 199 characters
// plus an ellipsis.
TEST(CodexIndex, NewestLineForTheIdDecides) {
  const std::string long_name(300, 'n');
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"later line wins",
       "{\"id\":\"t1\",\"thread_name\":\"Old\"}\n{\"id\":\"t1\",\"thread_name\":\"  New \"}\n", "New"},
      {"later blank name clears it",
       "{\"id\":\"t1\",\"thread_name\":\"Old\"}\n{\"id\":\"t1\",\"thread_name\":\" \\u3000\"}\n",
       std::nullopt},
      {"later line without a name clears it",
       "{\"id\":\"t1\",\"thread_name\":\"Old\"}\n{\"id\":\"t1\"}\n", std::nullopt},
      {"other ids and bad lines skipped, CRLF",
       "{\"id\":\"t1\",\"thread_name\":\"Mine\"}\r\n{\"id\":\"t10\",\"thread_name\":\"Not\"}\r\n"
       "{\"id\":\"t1\",\"thread_na\r\n{\"id\":7,\"x\":\"t1\"}\n",
       "Mine"},
      {"long name cut", "{\"id\":\"t1\",\"thread_name\":\"" + long_name + "\"}", 
       std::string(199, 'n') + "\u2026"},
      {"no line", "", std::nullopt},
  };
  // Each failure is tagged with its case text so the failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(codex::title_in(c.text, "t1"), c.title) << c.what;
}

// title_of reads session_index.jsonl in the folder codex_home picks: CODEX_HOME when set and
// non-empty, otherwise HOME/.codex, otherwise the account's home folder.
TEST(CodexIndex, TitleOfReadsTheIndexTailOfCodexHome) {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::create_directories(home / ".codex");
  write_file(home / ".codex" / "session_index.jsonl",
             "{\"id\":\"a\",\"thread_name\":\"Alpha\"}\n");
  fs::create_directories(tmp / "codex");
  // The named thread lies before the last 256 KiB: not seen.
  std::string index = "{\"id\":\"old\",\"thread_name\":\"Old\"}\n";
  // The pad line alone is longer than index_tail, so the read tail begins inside it. The "old"
  // line lies wholly outside the tail, and the partial pad line at the tail's start must be
  // skipped like any bad line.
  index += "{\"pad\":\"" + std::string(codex::index_tail, 'x') + "\"}\n";
  index += "{\"id\":\"new\",\"thread_name\":\"New\"}\n";
  write_file(tmp / "codex" / "session_index.jsonl", index);

  {
    // An empty CODEX_HOME is treated as if unset, so HOME decides.
    Env env({{"CODEX_HOME", ""}, {"HOME", home.string()}});
    EXPECT_EQ(codex::codex_home(), home / ".codex");
    EXPECT_EQ(codex::title_of("a"), "Alpha");
  }
  {
    Env env({{"CODEX_HOME", (tmp / "codex").string()}, {"HOME", home.string()}});
    // Once CODEX_HOME is set, the index under HOME is not read, so "a" is unknown.
    EXPECT_EQ(codex::title_of("a"), std::nullopt);
    EXPECT_EQ(codex::title_of("new"), "New");
    EXPECT_EQ(codex::title_of("old"), std::nullopt);
  }
  {
    // A CODEX_HOME naming a missing folder yields no title rather than an error.
    Env env({{"CODEX_HOME", (tmp / "missing").string()}});
    EXPECT_EQ(codex::title_of("new"), std::nullopt);
  }
  {
    // Without CODEX_HOME and HOME: the account's home folder.
    Env env({{"CODEX_HOME", std::nullopt}, {"HOME", ""}});
    EXPECT_EQ(codex::codex_home(), fs::path(getpwuid(getuid())->pw_dir) / ".codex");
  }
}

// session_meta returns the payload of the first line only, and only when that line is a complete
// session_meta record. A whole line without a trailing newline still counts. A session_meta line
// with no payload yields a JSON null, which differs from yielding nothing. Invalid UTF-8, a first
// line longer than first_line_limit, an empty file, or a different first record yields nothing.
TEST(CodexRollout, SessionMetaIsTheFirstLinesPayload) {
  TempDir tmp;
  const std::string meta = R"({"type":"session_meta","payload":{"id":"t1","agent_nickname":"Ada"}})";
  struct Case {
    const char* what;
    std::string text;
    const char* payload;  // compact JSON, or null for none
  };
  const Case cases[] = {
      {"first line", meta + "\n{\"type\":\"other\"}\n", R"({"id":"t1","agent_nickname":"Ada"})"},
      {"no newline yet but whole", meta, R"({"id":"t1","agent_nickname":"Ada"})"},
      {"half-written first line", meta.substr(0, 30), nullptr},
      {"no payload", "{\"type\":\"session_meta\"}\n", "null"},
      {"other record first", "{\"type\":\"turn_context\",\"payload\":{}}\n" + meta + "\n", nullptr},
      {"not UTF-8", "{\"type\":\"session_meta\",\"payload\":\"\xff\"}\n", nullptr},
      {"first line over 1 MiB",
       R"({"type":"session_meta","payload":{"pad":")" + std::string(codex::first_line_limit, 'x') +
           "\"}}\n",
       nullptr},
      {"empty file", "", nullptr},
  };
  for (const Case& c : cases) {
    fs::path file = tmp / "rollout-x.jsonl";
    write_file(file, c.text);
    auto got = codex::session_meta(file);
    // A null expectation means no value at all. The text "null" expects a present JSON null.
    if (c.payload == nullptr) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(json::dump(*got), c.payload) << c.what;
    }
  }
  // Not regular files: a missing path, a folder, and a FIFO that no writer
  // will ever open (reading it would block the hook).
  EXPECT_FALSE(codex::session_meta(tmp / "missing.jsonl"));
  fs::create_directories(tmp / "rollout-d.jsonl");
  EXPECT_FALSE(codex::session_meta(tmp / "rollout-d.jsonl"));
  // The FIFO must be created, or the two checks below would only repeat the missing-path case.
  ASSERT_EQ(mkfifo((tmp / "rollout-f.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(codex::session_meta(tmp / "rollout-f.jsonl"));
  EXPECT_FALSE(codex::rollout_tail(tmp / "rollout-f.jsonl"));
}

// rollout_files walks sessions/year/month/day from newest to oldest and stops after seven day
// folders. Within a day it yields names starting with "rollout-" and ending in ".jsonl", in
// descending name order, and a folder with such a name is listed too. Plain files at the year or
// month level are ignored.
TEST(CodexRollout, WalkTakesTheSevenNewestDayFolders) {
  TempDir tmp;
  fs::path root = tmp / "sessions";
  auto touch = [&](const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    write_file(root / rel, "{}\n");
  };
  for (int day = 1; day <= 9; ++day) touch(fmt::format("2025/12/{:02}/rollout-d{}-a.jsonl", day, day));
  touch("2025/12/09/rollout-d9-b.jsonl");
  touch("2025/12/09/rollout-x.json");        // no final "l"
  touch("2025/12/09/notes-rollout-x.jsonl"); // doesn't begin with "rollout-"
  fs::create_directories(root / "2025/12/08/rollout-folder.jsonl");
  fs::remove(root / "2025/12/05/rollout-d5-a.jsonl");  // an empty day still counts
  touch("2025/11/30/rollout-nov-a.jsonl");
  write_file(root / "2025/12/README", "not a folder");
  write_file(root / "2026", "a file in the year level");

  // The seven days taken are 09 through 03, with 05 empty but counted. So 02, 01 and 2025/11/30
  // are left out, and d9-b precedes d9-a.
  EXPECT_EQ(names(codex::rollout_files(root), root),
            (std::vector<std::string>{
                "2025/12/09/rollout-d9-b.jsonl", "2025/12/09/rollout-d9-a.jsonl",
                "2025/12/08/rollout-folder.jsonl", "2025/12/08/rollout-d8-a.jsonl",
                "2025/12/07/rollout-d7-a.jsonl", "2025/12/06/rollout-d6-a.jsonl",
                "2025/12/04/rollout-d4-a.jsonl", "2025/12/03/rollout-d3-a.jsonl"}));

  // Across a month: the walk goes on into the older month, and a day folder
  // reached through a link counts like any other.
  for (int day = 1; day <= 7; ++day) fs::remove_all(root / fmt::format("2025/12/{:02}", day));
  fs::create_directories(tmp / "elsewhere");
  write_file(tmp / "elsewhere" / "rollout-linked.jsonl", "{}\n");
  // The linked day folder is followed like a real one, and its file is reported under the link's
  // path.
  fs::create_directory_symlink(tmp / "elsewhere", root / "2025/11/29");
  for (int day = 20; day <= 28; ++day) touch(fmt::format("2025/11/{}/rollout-n{}.jsonl", day, day));
  // With December 01 to 07 gone, the seven days are Dec 09, Dec 08, Nov 30, Nov 29 (the link), 28,
  // 27 and 26. Days 25 down to 20 fall outside.
  EXPECT_EQ(names(codex::rollout_files(root), root),
            (std::vector<std::string>{
                "2025/12/09/rollout-d9-b.jsonl", "2025/12/09/rollout-d9-a.jsonl",
                "2025/12/08/rollout-folder.jsonl", "2025/12/08/rollout-d8-a.jsonl",
                "2025/11/30/rollout-nov-a.jsonl", "2025/11/29/rollout-linked.jsonl",
                "2025/11/28/rollout-n28.jsonl", "2025/11/27/rollout-n27.jsonl",
                "2025/11/26/rollout-n26.jsonl"}));

  // A missing sessions root gives an empty list rather than an error, as does listing a missing
  // folder.
  EXPECT_TRUE(codex::rollout_files(tmp / "missing").empty());
  EXPECT_TRUE(codex::dir_entries(tmp / "missing").empty());
}

// The sessions root is reached by going up past the day, month and year folders. Where the path
// has too few parents for that, there is no root. A path directly under "/" still resolves, to
// "/".
TEST(CodexRollout, SessionsRootIsTheFourthParent) {
  EXPECT_EQ(codex::sessions_root("/h/.codex/sessions/2025/12/10/rollout-a.jsonl"),
            fs::path("/h/.codex/sessions"));
  EXPECT_EQ(codex::sessions_root("/2025/12/10/rollout-a.jsonl"), fs::path("/"));
  EXPECT_EQ(codex::sessions_root("/12/10/rollout-a.jsonl"), std::nullopt);
  EXPECT_EQ(codex::sessions_root("10/rollout-a.jsonl"), std::nullopt);
}

// turn_record matches on parsed fields, not on text. A line qualifies when its type, or the
// payload type of an event_msg, equals the kind and payload.turn_id equals the turn. The t1
// event_msg line is cut and so cannot parse, leaving the bare task_complete line (n 2). The
// turn_context line mentions task_complete only in a note.
TEST(CodexRollout, TurnRecordMatchesKindAndTurn) {
  const std::string text =
      R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t2"}})" "\n"
      R"({"type":"turn_context","payload":{"turn_id":"t1","note":"task_complete"}})" "\n"
      R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t1","n":1})" "\n"  // cut
      R"({"type":"task_complete","payload":{"turn_id":"t1","n":2}})" "\n";
  auto complete = codex::turn_record(text, "t1", "task_complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ((*complete)["payload"]["n"], 2);
  auto context = codex::turn_record(text, "t1", "turn_context");
  ASSERT_TRUE(context);
  EXPECT_EQ((*context)["payload"]["note"], "task_complete");
  EXPECT_TRUE(codex::turn_record(text, "t2", "task_complete"));
  EXPECT_FALSE(codex::turn_record(text, "t2", "turn_context"));
  EXPECT_FALSE(codex::turn_record(text, "t3", "task_complete"));
}

// text::lines splits on LF and drops a trailing CR. It keeps inner empty lines and the unended
// last line, and a final newline adds no empty line. An empty needle matches every line. valid_id
// accepts 1 to 128 characters and rejects a slash.
TEST(CodexText, LinesAndLinesWithANeedle) {
  const std::string text = "ab x\r\n\nx x\nyy\nlast x";
  EXPECT_EQ(text::lines(text), (std::vector<std::string_view>{"ab x", "", "x x", "yy", "last x"}));
  EXPECT_EQ(text::lines("a\n"), (std::vector<std::string_view>{"a"}));
  // Each line once, however many hits it holds; CR dropped; last line unended.
  EXPECT_EQ(codex::lines_with(text, "x"), (std::vector<std::string_view>{"ab x", "x x", "last x"}));
  EXPECT_EQ(codex::lines_with(text, "ab"), (std::vector<std::string_view>{"ab x"}));
  EXPECT_TRUE(codex::lines_with(text, "zz").empty());
  EXPECT_EQ(codex::lines_with(text, ""), text::lines(text));
  EXPECT_TRUE(codex::valid_id(std::string(128, 'a')));
  EXPECT_FALSE(codex::valid_id(std::string(129, 'a')));
  EXPECT_FALSE(codex::valid_id("a/b"));
  EXPECT_FALSE(codex::valid_id(""));
}

TEST(CodexOwnLog, ReadsTheWholeLinesOfTheLastPart) {
  TempDir tmp;
  fs::create_directories(tmp / "data" / "events");
  Env env({{"KESTRUNE_HOME", (tmp / "data").string()}});
  // Before any log exists, own_events yields nothing.
  EXPECT_TRUE(codex::own_events("s/1").empty());

  // The log of session s/1 is codex-s_1.jsonl. Its first line falls before the
  // last 64 KiB; the second is cut by the tail; blank and bad lines are skipped.
  std::string log = "{\"n\":0}\n{\"pad\":\"" + std::string(codex::own_log_tail, 'x') + "\"}\n";
  // Expected from these: "n":1 and the CRLF-ended "n":2. The blank line and "not json" are
  // skipped, and the unended "n":3 fragment yields nothing.
  log += "{\"n\":1}\n\nnot json\n{\"n\":2}\r\n{\"n\":3";
  // The id "s/1" has its slash replaced by an underscore in the file name, under
  // KESTRUNE_HOME/events.
  write_file(tmp / "data" / "events" / "codex-s_1.jsonl", log);
  std::vector<std::string> seen;
  for (const auto& e : codex::own_events("s/1")) seen.push_back(json::dump(e));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
}

}  // namespace
