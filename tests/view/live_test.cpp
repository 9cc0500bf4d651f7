/*
 * Tests the live view. live::Feed folds log lines as it polls an events folder, and these tests
 * hold it to the same results as view::tail::Tail plus a full reducer fold, under random appends,
 * rewrites and tied events. live::frame turns events or a graph into rows: a header, a blank row,
 * then each root's tree or a hint text. live::show, print_frames and run draw those frames on a
 * terminal, a pipe or a pseudo-terminal. Every test pins KESTRUNE_NOW, so ago() times, the
 * reducer's now and the header clock all agree. FakeTerminal replays a script of waits and keys
 * and records each flush; the later groups drive the command handler and the built program.
 */
#include "view/live.hpp"
#include "view/live_internal.hpp"

#include "cli/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pty.hpp"
#include "support.hpp"
#include "support/events.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

using testsupport::ago;
using testsupport::now;
using testsupport::now_text;

// Text that follows the header when there are no events at all (the "empty" case).
const std::string install_hint =
    "No sessions yet. Run `kestrune install claude-code` (or `install codex`), then start a new "
    "session.";
// Text shown when events exist but no root falls within the last day and older sessions are
// hidden; pressing a removes it.
const std::string older_hint = "Nothing in the last 24 hours. Press a to show older sessions.";

/// One event: time, type, node, data.
using Ev = std::tuple<std::string, std::string, std::string, std::string>;

// The counter is static, so ids stay distinct across every call in the test process, not only
// within one list. Writing the same list twice therefore gives lines with new ids. Only an
// explicit id passed to claude_code_line produces a true tie.
std::string lines_of(const std::vector<Ev>& list) {
  static int ids = 0;
  std::string text;
  for (const auto& [ts, type, node, data] : list) {
    // The counter is incremented before formatting, so the first line written gets 1, zero-padded
    // to 22 digits after the prefix.
    text += testsupport::claude_code_line(fmt::format("01JX{:022d}", ++ids), ts, type, node, data);
  }
  return text;
}

// Each call opens the log for appending, so the log grows the way a live writer would. Binary mode
// keeps the bytes as written.
void append(const fs::path& log, const std::vector<Ev>& list) {
  std::ofstream(log, std::ios::binary | std::ios::app) << lines_of(list);
}

// Parses each generated line back into an envelope and sorts the result with timeline::sort, so
// frames built from it see events in the same order a reader would give them. Lines from lines_of
// are expected to parse.
std::vector<timeline::Timed> timed(const std::vector<Ev>& list) {
  std::vector<timeline::Timed> out;
  const std::string text = lines_of(list);
  for (const std::string& line : testsupport::lines_of(text))
    out.push_back(timeline::Timed::make(*event::Envelope::from_json(line)));
  timeline::sort(out);
  return out;
}

// row_text ends every row with a newline (the header checks compare it with header + "\n"), so
// joining gives the frame's full text.
std::string text_of(const live::Frame& frame) {
  std::string text;
  for (const auto& row : frame) text += render::row_text(row);
  return text;
}

// A recent session with a stale agent and one waiting on the person; an old one.
const std::vector<Ev> busy = {
    {ago(2700), "session.started", "claude-code:aaaa1111", R"({"title":"Index"})"},
    {ago(2698), "agent.spawned", "claude-code:aaaa1111/ag1", R"({"agent_type":"Explore"})"},
    {ago(60), "status", "claude-code:aaaa1111", R"({"state":"working"})"},
    {ago(30), "agent.spawned", "claude-code:aaaa1111/ag2", R"({"agent_type":"Plan"})"},
    {ago(20), "status", "claude-code:aaaa1111/ag2", R"({"state":"input_required"})"},
    {ago(3 * 86'400), "session.started", "claude-code:old00001", R"({"title":"Old work"})"},
};

// The feed folds events as they come; the reference folds the tail reader's
// whole list again for every frame. Random appends over three logs, with
// events earlier than ones already folded, repeated lines (equal time and
// id), lines that aren't events or aren't finished yet, and logs cut short or
// removed, must give the same graph and frames after every poll.
TEST(LiveFeed, MatchesAFullFoldAfterEveryPoll) {
  // Pinning now here makes ago() and the reducer's now refer to the same instant.
  ScopedEnv env("KESTRUNE_NOW", now_text);
  const std::vector<std::string> names = {"claude-code-a.jsonl", "codex-b.jsonl",
                                          "cursor-c.jsonl"};
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"session.started", R"({"title":"Work"})"},
      {"status", R"({"state":"working","summary":"busy"})"},
      {"status", R"({"state":"input_required"})"},
      {"status", R"({"state":"idle","turn_end":true})"},
      {"agent.spawned", R"({"agent_type":"Explore"})"},
      {"agent.finished", R"({"status":"completed"})"},
      {"session.ended", R"({})"},
  };
  const std::vector<std::string> nodes = {"claude-code:s1", "claude-code:s1/ag1",
                                          "claude-code:s2", "claude-code:s2/ag2"};
  // A fixed seed replays the same appends each run, so a failure reported at a round and step can
  // be reproduced.
  std::mt19937 rng(20261212);
  // Returns a value in [0, n).
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Each round starts from an empty folder with a new Tail and a new Feed, so state from one round
  // can't mask a difference in the next.
  for (int round = 0; round < 12; ++round) {
    TempDir tmp;
    const fs::path events = tmp.path() / "events";
    fs::create_directory(events);
    view::tail::Tail tail{events};
    live::Feed feed{events};
    // Each event moves this 0 to 39 seconds closer to now, clamped at 0. Most written times
    // therefore rise.
    long clock_back = 5000;  // seconds before now of the latest event written
    for (int step = 0; step < 40; ++step) {
      const fs::path log = events / names[pick(names.size())];
      // Out of 12 equally likely actions: 0–7 append events, 8 writes junk and an unfinished line,
      // 9 finishes it, 10 halves the log, 11 removes it. Both 10 and 11 do nothing if the log
      // doesn't exist.
      const std::size_t action = pick(12);
      if (action < 8) {
        std::vector<Ev> list;
        for (std::size_t n = 1 + pick(4); n > 0; --n) {
          clock_back = std::max(0L, clock_back - static_cast<long>(pick(40)));
          // One in four is late: earlier than events already written.
          const long back = pick(4) == 0 ? clock_back + 1 + static_cast<long>(pick(600)) : clock_back;
          const auto& [type, data] = kinds[pick(kinds.size())];
          list.push_back({ago(back), type, nodes[pick(nodes.size())], data});
        }
        std::string text = lines_of(list);
        // The same line twice: equal time and id.
        if (pick(5) == 0) text += text.substr(0, text.find('\n') + 1);
        std::ofstream(log, std::ios::binary | std::ios::app) << text;
      } else if (action == 8) {
        // Writes a line that isn't JSON, an empty line, and then the start of an object with no
        // newline. The last line stays unfinished until action 9 appends the rest.
        std::ofstream(log, std::ios::binary | std::ios::app) << "not an event\n\n{\"v\":1,\"id\":";
      } else if (action == 9) {
        std::ofstream(log, std::ios::binary | std::ios::app) << "\"x\"}\n";
      } else if (action == 10 && fs::exists(log)) {
        // Halving can cut in the middle of a line, so readers must cope with a log that got
        // shorter.
        fs::resize_file(log, fs::file_size(log) / 2);
      } else if (fs::exists(log)) {
        fs::remove(log);
      }
      // Now and then several changes come in one poll.
      if (pick(3) == 0) continue;
      auto by_tail = tail.poll();
      auto by_feed = feed.poll();
      // Both polls must succeed. Their answers must agree, and both readers must hold the same
      // number of events.
      ASSERT_TRUE(by_tail && by_feed);
      EXPECT_EQ(*by_feed, *by_tail) << "round " << round << ", step " << step;
      ASSERT_EQ(feed.size(), tail.events->size()) << "round " << round << ", step " << step;
      const auto stale = std::chrono::minutes(30);
      // The reference reduces a copy of the tail's whole event list from no earlier state, using
      // the same now and stale window as the feed.
      const reducer::Graph reference = reducer::reduce_from(
          nullptr, std::vector<timeline::Timed>(*tail.events), now, stale);
      const reducer::Graph graph = feed.graph(now, stale);
      ASSERT_EQ(graph.nodes, reference.nodes) << "round " << round << ", step " << step;
      ASSERT_EQ(graph.roots, reference.roots);
      ASSERT_EQ(graph.late, reference.late);
      // Frames are compared with older sessions both hidden and shown. The frame built from events
      // and the one built from the feed's graph and count must render the same text.
      for (bool older : {false, true}) {
        auto expected = live::frame(*tail.events, live::Options{}, older, false);
        auto got = live::frame(graph, feed.size(), live::Options{}, older, false, now);
        ASSERT_TRUE(expected && got);
        EXPECT_EQ(text_of(*got), text_of(*expected));
      }
    }
  }
}

TEST(LiveFeed, ALogReplacedOrWrittenAnewIsReadAgainFromItsStart) {
  // The new log is longer than what was read: only its device and inode, or
  // at the same ones the bytes before the offset, tell it from appended lines.
  struct Case {
    // Label printed by SCOPED_TRACE.
    const char* name;
    // A plain function pointer: the capture-less lambdas below and testsupport::rewrite_in_place
    // both convert to it.
    void (*write)(const fs::path& log, const std::string& text);
  };
  const Case cases[] = {
      {"replaced by rename",
       [](const fs::path& log, const std::string& text) {
         // The file is written outside the events folder and then renamed over the log, so the log
         // gets a new file while the feed still holds its offset for the old one.
         testsupport::write_file(log.parent_path().parent_path() / "new", text);
         fs::rename(log.parent_path().parent_path() / "new", log);
       }},
      {"rewritten in place", testsupport::rewrite_in_place},
      {"renamed over twice, the second at the first one's inode",
       [](const fs::path& log, const std::string& text) {
         // An intermediate one-line log is renamed over first, and then the final text.
         testsupport::renamed_over_twice(log, lines_of({{ago(75), "status", "claude-code:mid", "{}"}}),
                                         text);
       }},
  };
  ScopedEnv env("KESTRUNE_NOW", now_text);
  const auto stale = std::chrono::minutes(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path events = tmp.path() / "events";
    fs::create_directory(events);
    append(events / "claude-code-a.jsonl",
           {{ago(90), "session.started", "claude-code:old", R"({"title":"Old"})"},
            {ago(80), "status", "claude-code:old", R"({"state":"working"})"}});
    live::Feed feed{events};
    // The first poll reads the two old events and sets an offset into the old log.
    ASSERT_TRUE(feed.poll());
    c.write(events / "claude-code-a.jsonl",
            lines_of({{ago(70), "session.started", "claude-code:new", R"({"title":"New"})"},
                      {ago(60), "status", "claude-code:new", R"({"state":"input_required"})"},
                      {ago(50), "status", "claude-code:new", R"({"state":"working"})"}}));
    ASSERT_TRUE(feed.poll());
    // A feed that has never seen the old log gives the expected graph.
    live::Feed fresh{events};
    ASSERT_TRUE(fresh.poll());
    // Exactly the new log's three events: the two old ones must be dropped, not kept beside them.
    EXPECT_EQ(feed.size(), 3u);
    EXPECT_EQ(feed.graph(now, stale).nodes, fresh.graph(now, stale).nodes);
  }
}

TEST(LiveFeed, LogsBeingWrittenAreReadOnNeverReadAgain) {
  // As the tail reader's test: logs whose last line is half written, of many
  // lengths, several of them written to between two polls. A reset (every
  // log read again) would answer a poll that finds no new event with true.
  // And only a reader that reads a log again from its start sees a byte
  // changed in place far before its read offset (more than a mark covers):
  // an event of a long log, read past its first line (a log read from its
  // start is mapped, and shows what is written over it), is given another
  // node.
  using testsupport::HalfWrittenLogs;
  ScopedEnv env("KESTRUNE_NOW", now_text);
  TempDir tmp;
  const fs::path events = tmp.path() / "events";
  fs::create_directory(events);
  HalfWrittenLogs logs(events, 24);
  // A separate log that catches any reader that reads its logs again from the start.
  const fs::path witness = events / "witness.jsonl";
  std::string text = lines_of({{ago(700), "session.started", "claude-code:w0", "{}"}});
  testsupport::write_file(witness, text);
  live::Feed feed{events};
  ASSERT_TRUE(feed.poll());
  text += lines_of({{ago(600), "session.started", "claude-code:w1", "{}"}});
  // Grows the witness past three marks, so the line changed below lies far before the feed's read
  // offset.
  while (text.size() < 3 * view::tail::mark_bytes)
    text += lines_of({{ago(500), "status", "claude-code:w0", R"({"state":"working"})"}});
  testsupport::write_file(witness, text);
  // This poll picks up the lines appended after w0, including w1.
  ASSERT_TRUE(feed.poll());
  // Count taken before the in-place change, which keeps the number of lines the same.
  const std::size_t witness_events = testsupport::lines_of(text).size();
  // 14 is the length of "claude-code:w1", and the replacement has the same length, so no later
  // offset shifts.
  text.replace(text.find("claude-code:w1"), 14, "claude-code:w2");
  testsupport::rewrite_in_place(witness, text);

  for (const HalfWrittenLogs::Step& step : HalfWrittenLogs::steps()) {
    SCOPED_TRACE(step.what);
    step.change(logs);
    auto polled = feed.poll();
    ASSERT_TRUE(polled);
    // Each step states what a poll after it should answer. A poll that read every log again would
    // answer differently.
    EXPECT_EQ(*polled, step.adds);
    // Total = the complete events of the half-written logs plus every witness line.
    EXPECT_EQ(feed.size(), logs.events() + witness_events);
    const reducer::Graph graph = feed.graph(now, std::chrono::minutes(30));
    // Keeping w1 and never showing w2 proves the witness was not read again after its change.
    EXPECT_TRUE(graph.nodes.contains("claude-code:w1"));
    EXPECT_FALSE(graph.nodes.contains("claude-code:w2")) << "logs read again";
  }
}

// Logs that hold events of one time and id (a copied log, then changed):
// the tree's reading of the whole folder, a fresh viewer's, and live
// viewers that see the logs and their lines arrive in another order must all
// fold them in the order of the logs' names, then of the lines, and so give
// one graph.
TEST(LiveFeed, EventsOfOneTimeAndIdFoldInTheOrderOfTheirLogsWhateverReadsThem) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  const auto stale = std::chrono::minutes(30);
  // Names whose byte order differs from the order they are written in, and
  // from the folder's own order.
  std::vector<std::string> names;
  // Example: i=0 gives claude-code-z0.jsonl, i=1 claude-code-B1.jsonl, i=2 claude-code-a2.jsonl,
  // i=3 claude-code--3.jsonl. The cycling characters put byte order ('-' < 'B' < 'a' < 'z') out of
  // step with index order.
  for (int i = 0; i < 24; ++i) names.push_back(fmt::format("claude-code-{:c}{}.jsonl", "zBa-"[i % 4], i));
  // A fixed-seed shuffle sets the write order, which matches neither byte order nor index order.
  std::ranges::shuffle(names, std::mt19937(7));
  const std::vector<std::string> states = {"working", "idle", "input_required"};
  // The same first line in every log, with one id and one time, as in a copied log.
  auto started = [] {
    return testsupport::claude_code_line("01JXSTART", ago(600), "session.started", "claude-code:s",
                                         R"({"title":"Copied"})");
  };
  // Two lines per log, both with the tied id and time. The first has a state chosen by k and names
  // the log; the second is always idle, with summary "then <name>". Folding in log-name order,
  // then line order, makes the last log's second line win.
  auto tied = [&](std::size_t k, const std::string& name) {
    return testsupport::claude_code_line(
        "01JXTIED", ago(300), "status", "claude-code:s",
        fmt::format(R"({{"state":"{}","summary":"{}"}})", states[k % states.size()], name)) +
           testsupport::claude_code_line("01JXTIED", ago(300), "status", "claude-code:s",
                                         fmt::format(R"({{"state":"idle","summary":"then {}"}})", name));
  };

  TempDir tmp;
  const fs::path events = tmp.path() / "events";
  fs::create_directory(events);
  // Live readers: each log arrives in turn, its tied events in a later poll.
  view::tail::Tail live_tail{events};
  live::Feed live_feed{events};
  timeline::Documents live_documents(stale);
  // All three live readers advance together. Documents are updated from the index where the tail
  // says its list changed.
  auto poll_live = [&] {
    ASSERT_TRUE(live_tail.poll());
    ASSERT_TRUE(live_feed.poll());
    live_documents.update(*live_tail.events, live_tail.changed_from);
  };
  // First pass: one poll per new log.
  for (const std::string& name : names) {
    std::ofstream(events / name, std::ios::binary) << started();
    poll_live();
  }
  // Second pass: the tied lines arrive one log per poll, in shuffled order.
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::ofstream(events / names[k], std::ios::binary | std::ios::app) << tied(k, names[k]);
    poll_live();
  }

  // The tree's reading of the whole folder.
  auto loaded = store::load_lines(events);
  ASSERT_TRUE(loaded);
  std::size_t unreadable = 0;
  // fold_lines counts the lines it couldn't read; every line here must read.
  const reducer::Graph tree =
      reducer::fold_lines(loaded->lines, unreadable).finish(now, stale);
  ASSERT_EQ(unreadable, 0u);
  // After sorting by bytes, names.back() is the log that folds last, so its "then" summary ends up
  // on the node.
  std::ranges::sort(names);
  const reducer::Node& node = tree.nodes.at("claude-code:s");
  EXPECT_EQ(node.summary, "then " + names.back());

  // Fresh readers.
  view::tail::Tail fresh_tail{events};
  ASSERT_TRUE(fresh_tail.poll());
  live::Feed fresh_feed{events};
  ASSERT_TRUE(fresh_feed.poll());
  timeline::Documents fresh_documents(stale);
  // Offset 0 rebuilds the fresh documents from the whole list.
  fresh_documents.update(*fresh_tail.events, 0);

  // Reduces a copy of the reader's events, from no earlier state.
  auto by_tail = [&](const view::tail::Tail& tail) {
    return reducer::reduce_from(nullptr, std::vector<timeline::Timed>(*tail.events), now, stale);
  };
  for (const auto& [reader, graph] :
       std::vector<std::pair<std::string, reducer::Graph>>{{"fresh viewer", by_tail(fresh_tail)},
                                                           {"live viewer", by_tail(live_tail)},
                                                           {"fresh feed", fresh_feed.graph(now, stale)},
                                                           {"live feed", live_feed.graph(now, stale)}}) {
    EXPECT_EQ(graph.nodes, tree.nodes) << reader;
    EXPECT_EQ(graph.roots, tree.roots) << reader;
  }
  // The live and fresh documents, built along different paths, must produce equal graphs.
  const auto live_document = live_documents.graph(std::nullopt, std::nullopt, now, {});
  const auto fresh_document = fresh_documents.graph(std::nullopt, std::nullopt, now, {});
  ASSERT_TRUE(live_document && fresh_document);
  EXPECT_EQ(*live_document, *fresh_document);
}

TEST(LiveFrame, HeaderCountsAndEmptyTexts) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  const live::Options options;
  // The root itself now also waits on the person.
  auto second_need = busy;
  second_need.push_back({ago(10), "status", "claude-code:aaaa1111", R"({"state":"input_required"})"});
  struct Case {
    const char* name;
    std::vector<Ev> events;
    bool show_older;
    bool live;
    std::string header;
    std::optional<std::string> only;  // the whole rest of the frame, when it is a text
  };
  // Worked cases. An old session alone counts 1 event but 0 sessions while older ones are hidden,
  // and live adds "● live". Busy shows only the recent root unless older are shown, which makes 2
  // sessions. With a later input_required on the root, 2 need you and working drops from 2 to 1.
  const Case cases[] = {
      {"empty", {}, false, false, "Kestrune  12:00:00 UTC  0 sessions · 0 working · 0 events",
       install_hint},
      {"old only", {busy.back()}, false, true,
       "Kestrune  ● live  12:00:00 UTC  0 sessions · 0 working · 1 events", older_hint},
      {"old shown", {busy.back()}, true, false,
       "Kestrune  12:00:00 UTC  1 session · 0 working · 1 events", std::nullopt},
      {"busy", busy, false, false,
       "Kestrune  12:00:00 UTC  1 session · 2 working · 6 events  1 needs you  1 stale?",
       std::nullopt},
      {"busy, older shown", busy, true, false,
       "Kestrune  12:00:00 UTC  2 sessions · 2 working · 6 events  1 needs you  1 stale?",
       std::nullopt},
      {"two need you", second_need, false, false,
       "Kestrune  12:00:00 UTC  1 session · 1 working · 7 events  2 need you  1 stale?",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments after options: show older sessions, then whether the view is live.
    auto frame = live::frame(timed(c.events), options, c.show_older, c.live);
    ASSERT_TRUE(frame) << frame.error();
    // At least the header, a blank row and one more row.
    ASSERT_GE(frame->size(), 3u);
    EXPECT_EQ(render::row_text((*frame)[0]), c.header + "\n");
    EXPECT_TRUE((*frame)[1].empty());
    // When the case has a text, the frame is exactly the header, a blank line and that text.
    if (c.only) {
      EXPECT_EQ(text_of(*frame), c.header + "\n\n" + *c.only + "\n");
    }
  }
}

TEST(LiveFrame, HeaderStylesAndTreesPerRoot) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  using render::Style;
  // Older shown and live, so both roots are drawn and the header has six spans.
  auto frame = live::frame(timed(busy), live::Options{}, true, true);
  ASSERT_TRUE(frame);
  std::vector<Style> styles;
  // One style per header span, in order.
  for (const auto& span : (*frame)[0]) styles.push_back(span.style);
  EXPECT_EQ(styles, (std::vector<Style>{Style::Name, Style::Done, Style::Muted, Style::Muted,
                                        Style::Attention, Style::Alarm}));

  // Each root's tree, one blank row between them, in the graph's order.
  const reducer::Graph graph = reducer::reduce_from(nullptr, timed(busy), now, 30min);
  std::string trees = render::tree(graph, {graph.roots[0]}) + "\n" +
                      render::tree(graph, {graph.roots[1]});
  const std::string text = text_of(*frame);
  // Everything after the first blank row must be the trees joined by one blank row.
  EXPECT_EQ(text.substr(text.find("\n\n") + 2), trees);

  live::Options ascii;
  // ASCII mode draws "|- " where box-drawing branches would otherwise appear.
  ascii.ascii = true;
  auto plain = live::frame(timed(busy), ascii, false, false);
  ASSERT_TRUE(plain);
  EXPECT_NE(text_of(*plain).find("|- "), std::string::npos);
  EXPECT_EQ(text_of(*plain).find("├─ "), std::string::npos);
}

TEST(LiveFrame, ChosenSessionAndCleanedTitles) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  auto events = busy;
  // A title holding an escape byte and direction controls, to check how titles are cleaned before
  // display.
  events.push_back({ago(5), "session.started", "claude-code:bbbb2222",
                    R"({"title":"evil\u001b[2J\u202e\u200f\u061c\u2067Title"})"});
  live::Options options;
  // "old0" is a prefix of the old session's id part. With older sessions hidden, the chosen
  // session is still shown alone, and the event count stays at all 7.
  options.session = "old0";
  auto old = live::frame(timed(events), options, false, false);
  ASSERT_TRUE(old) << old.error();
  EXPECT_NE(render::row_text((*old)[0]).find("1 session · 0 working · 7 events"), std::string::npos);
  EXPECT_NE(text_of(*old).find("Old work"), std::string::npos);
  EXPECT_EQ(text_of(*old).find("Index"), std::string::npos);

  // A choice that matches nothing is an error carrying this exact text, not an empty frame.
  options.session = "5f2c";
  auto none = live::frame(timed(events), options, true, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no session matches 5f2c");

  auto all = live::frame(timed(events), live::Options{}, false, false);
  ASSERT_TRUE(all);
  const std::string text = text_of(*all);
  // The escape byte turns into a space and the direction controls disappear, so "[2J" is left as
  // plain text directly before "Title".
  EXPECT_NE(text.find("evil [2JTitle"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\u202e"), std::string::npos);
  EXPECT_EQ(text.find("\u200f"), std::string::npos);
}

TEST(LiveRecent, ADayToTheNanosecondAndTimesThatDontRead) {
  reducer::NodeMap nodes;
  auto add = [&](std::string id, std::string last) {
    reducer::Node n;
    n.id = id;
    n.last_event_at = std::move(last);
    nodes.emplace(std::move(id), std::move(n));
  };
  // Relative to the pinned now, "day" sits exactly 24 hours back and counts as recent; one
  // nanosecond earlier ("day+1ns") falls out.
  add("day", "2025-06-09T12:00:00Z");
  add("day+1ns", "2025-06-09T11:59:59.999999999Z");
  add("future", "2025-06-11T00:00:00Z");
  // A time that doesn't parse is dropped while older roots are hidden.
  add("odd", "yesterday");
  add("now", now_text);
  const std::vector<std::string> roots = {"future", "day+1ns", "odd", "day", "now"};
  // The result keeps the input order of roots. A future time is kept. With the flag set, every
  // root comes back unchanged.
  EXPECT_EQ(live::recent(roots, nodes, false, now),
            (std::vector<std::string>{"future", "day", "now"}));
  EXPECT_EQ(live::recent(roots, nodes, true, now), roots);
}

TEST(LiveDescendants, BreadthFirstOncePerRoot) {
  reducer::Graph g;
  auto add = [&](std::string id, std::vector<std::string> children) {
    reducer::Node n;
    n.id = id;
    n.children = std::move(children);
    g.nodes.emplace(std::move(id), std::move(n));
  };
  // "gone" has no node and is skipped, like the missing root below.
  add("A", {"A/1", "A/2", "gone"});
  // A/2 is reachable twice under A but listed once for A; it appears again under B, because each
  // root is walked on its own.
  add("A/1", {"A/1/x", "A/2"});
  add("A/2", {});
  add("A/1/x", {});
  add("B", {"A/2"});
  std::vector<std::string> ids;
  for (const reducer::Node* n : live::descendants(g, {"A", "missing", "B"})) ids.push_back(n->id);
  // Breadth-first per root: A, its children A/1 and A/2, then A/1's child A/1/x.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "A/1", "A/2", "A/1/x", "B", "A/2"}));
}

/// A terminal that plays a script of input and records what is written.
class FakeTerminal final : public terminal::Terminal {
 public:
  /// One step of the script: an event, nothing (a wait that times out), or
  /// something to do during the wait.
  struct Step {
    // Empty with no action means a wait that times out.
    std::optional<terminal::Event> event;
    // Runs during the wait; that wait then times out.
    std::function<void()> action;
  };
  // Consumed from the front by wait and read.
  std::deque<Step> script;
  terminal::Size window{80, 24};
  // Makes size() return an error.
  bool fail_size = false;
  // Makes size() throw, to test the exit path on an exception.
  bool throw_on_size = false;
  std::string written;               // everything flushed
  std::vector<std::string> flushes;  // each flush's bytes
  // Counters that check raw mode is entered and left exactly once.
  int raw_ons = 0;
  int raw_offs = 0;
  bool raw = false;

  // A script step holding a key press; control sets the Control modifier.
  static Step key(char32_t code, bool control = false) {
    return {terminal::Event{.type = terminal::Event::Type::Key, .code = code, .control = control},
            {}};
  }

  std::expected<void, std::string> raw_on() override {
    ++raw_ons;
    raw = true;
    return {};
  }
  void raw_off() override {
    ++raw_offs;
    raw = false;
  }
  // Returns false for a pass without input and true when an event is waiting at the front for
  // read().
  std::expected<bool, std::string> wait(std::chrono::milliseconds) override {
    // Every script ends with a pass without input, then "q".
    if (script.empty()) {
      script.push_back(key(U'q'));
      // The first time the script runs out there is one pass without input (ended_ goes true), and
      // the queued q arrives on the next wait.
      if (!ended_) return ended_ = true, false;
    }
    if (script.front().action) {
      script.front().action();
      script.pop_front();
      return false;
    }
    if (!script.front().event) {
      script.pop_front();
      return false;
    }
    return true;
  }
  // Called only after wait returned true, so the front step holds an event.
  std::expected<terminal::Event, std::string> read() override {
    terminal::Event e = *script.front().event;
    script.pop_front();
    return e;
  }
  // Throwing is checked before failing, so throw_on_size wins if both flags are set.
  std::expected<terminal::Size, std::string> size() override {
    if (throw_on_size) throw std::runtime_error("boom");
    if (fail_size) return std::unexpected(std::string("no size"));
    return window;
  }
  // Bytes collect until flush, so each recorded flush is one whole draw as show sent it.
  std::expected<void, std::string> write(std::string_view bytes) override {
    pending_ += bytes;
    return {};
  }
  std::expected<void, std::string> flush() override {
    written += pending_;
    flushes.push_back(std::move(pending_));
    // Leaves the buffer empty for the next draw, whatever the moved-from string holds.
    pending_.clear();
    return {};
  }

 private:
  std::string pending_;
  bool ended_ = false;
};

// What show flushes first on entry; leave below is what it flushes last.
const std::string enter = "\x1b[?1049h\x1b[?25l";
const std::string leave = "\x1b[?25h\x1b[?1049l";

/// A folder of logs and its reader, polled once as the view starts.
struct Logs {
  // Declared before events and tail, and members are built in declaration order, so the path
  // exists before the Feed is made from it.
  TempDir tmp;
  fs::path events = tmp.path() / "events";
  // The Feed is built before the folder exists; the constructor body creates the folder and any
  // log before the first poll.
  live::Feed tail{events};
  explicit Logs(const std::vector<Ev>& list) {
    fs::create_directory(events);
    if (!list.empty()) append(events / "claude-code-a.jsonl", list);
    // EXPECT, not ASSERT, because a constructor can't return early.
    EXPECT_TRUE(tail.poll());
  }
};

TEST(LiveShow, DrawsTheExactSequencesThenRestores) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  Logs logs({});
  FakeTerminal term;
  // 40 columns and 6 rows.
  term.window = {40, 6};
  auto shown = live::show(logs.tail, live::Options{}, term);
  ASSERT_TRUE(shown) << shown.error();
  // The empty script gives one pass without input and then q, so exactly one frame sits between
  // enter and leave.
  ASSERT_EQ(term.flushes.size(), 3u);
  EXPECT_EQ(term.flushes[0], enter);
  // The header is cut at 40 columns: "Kestrune" (8) + "  ● live" (8) + "  12:00:00 UTC" (14) + "
  // 0 sessio" (10) = 40. The hint is cut the same way, and the footer goes on row 6.
  EXPECT_EQ(term.flushes[1],
            "\x1b[1;1H"
            "\x1b[1mKestrune\x1b[0m\x1b[32m  ● live\x1b[39m\x1b[90m  12:00:00 UTC\x1b[39m"
            "\x1b[90m  0 sessio\x1b[39m\x1b[K\x1b[1E"  // cut at 40 characters
            "\x1b[K\x1b[1E"
            "\x1b[90mNo sessions yet. Run `kestrune install c\x1b[39m\x1b[K\x1b[1E"
            "\x1b[J\x1b[6;1H\x1b[90mq quit · a show older sessions\x1b[39m");
  EXPECT_EQ(term.flushes[2], leave);
  EXPECT_EQ(term.raw_ons, 1);
  EXPECT_EQ(term.raw_offs, 1);
  EXPECT_FALSE(term.raw);
}

TEST(LiveShow, RowsThatDontFitLeaveANoticeAndTheFooterLast) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  // Seven sessions: with their blank rows, 2 + 7 + 6 = 15 rows.
  std::vector<Ev> list;
  for (int i = 0; i < 7; ++i)
    list.push_back({ago(100 - i), "session.started", fmt::format("codex:s{}", i), "{}"});
  Logs logs(list);
  struct Case {
    std::uint16_t rows;
    int drawn;
    const char* notice;
  };
  // With 16 rows, all 15 fit above the footer. With 15, the footer takes the last row and the
  // notice one more, leaving 13. With 1 or 0 rows, only the footer and a notice for all 15.
  for (const Case& c : {Case{16, 15, nullptr}, Case{15, 13, "… 2 more lines"},
                        Case{1, 0, "… 15 more lines"}, Case{0, 0, "… 15 more lines"}}) {
    SCOPED_TRACE(c.rows);
    FakeTerminal term;
    term.window = {120, c.rows};
    ASSERT_TRUE(live::show(logs.tail, live::Options{}, term));
    const std::string& draw = term.flushes.at(1);
    std::size_t lines = 0;
    // Every drawn row and the notice end with this sequence, so counting it counts drawn lines.
    for (std::size_t at = 0; (at = draw.find("\x1b[K\x1b[1E", at)) != std::string::npos; ++at)
      ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(c.drawn) + (c.notice ? 1 : 0));
    if (c.notice)
      EXPECT_NE(draw.find(fmt::format("\x1b[90m{}\x1b[39m\x1b[K", c.notice)), std::string::npos);
    else
      EXPECT_EQ(draw.find("more lines"), std::string::npos);
    // The footer goes on the last row, and on row 1 when the terminal reports 0 rows.
    EXPECT_NE(draw.find(fmt::format("\x1b[J\x1b[{};1H\x1b[90mq quit", c.rows ? c.rows : 1)),
              std::string::npos);
  }
}

TEST(LiveShow, KeysThatQuitToggleOrDoNothing) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  // Only an old session, so the hint for older sessions shows until a is pressed.
  Logs logs({busy.back()});  // only an old session
  using Step = FakeTerminal::Step;
  // A pass without input. show waits before its first draw, so a key that quits at once draws
  // nothing, and a tick draws the first frame.
  const Step tick{};
  const Step esc = FakeTerminal::key(terminal::esc);
  const Step ctrl_c = FakeTerminal::key(U'c', true);
  const Step resize{terminal::Event{.type = terminal::Event::Type::Resize}, {}};
  const Step release{terminal::Event{.type = terminal::Event::Type::Key,
                                     .code = U'a',
                                     .kind = terminal::Event::Kind::Release},
                     {}};
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::size_t draws;          // frames drawn before the end
    bool older_shown_at_last;   // what the last frame shows
    // Steps still unread after a quit; each quitting case leaves its trailing a.
    std::size_t steps_left;     // script steps not reached (after a quit)
  };
  const Case cases[] = {
      {"q quits", {FakeTerminal::key(U'q'), FakeTerminal::key(U'a')}, 0, false, 1},
      {"Esc quits", {esc, FakeTerminal::key(U'a')}, 0, false, 1},
      {"Ctrl+C quits", {ctrl_c, FakeTerminal::key(U'a')}, 0, false, 1},
      {"a shows older", {tick, FakeTerminal::key(U'a')}, 2, true, 0},
      {"a twice hides them", {tick, FakeTerminal::key(U'a'), FakeTerminal::key(U'a')}, 3, false, 0},
      {"Control+A is a too", {tick, FakeTerminal::key(U'a', true)}, 2, true, 0},
      {"a resize redraws", {tick, resize}, 2, false, 0},
      {"nothing else does",
       {tick, FakeTerminal::key(U'Q'), FakeTerminal::key(U'A'), FakeTerminal::key(U'c'),
        FakeTerminal::key(U'x', true), release, Step{terminal::Event{}, {}}, tick},
       1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal term;
    term.script.assign(c.script.begin(), c.script.end());
    ASSERT_TRUE(live::show(logs.tail, live::Options{}, term));
    EXPECT_EQ(term.script.size(), c.steps_left);
    // Plus the enter and leave flushes.
    ASSERT_EQ(term.flushes.size(), c.draws + 2);  // entering and leaving too
    EXPECT_EQ(term.flushes.back(), leave);
    if (c.draws > 0) {
      // Index 0 is the enter flush, so index c.draws is the last frame drawn.
      const std::string& last = term.flushes[c.draws];
      EXPECT_NE(last.find(c.older_shown_at_last ? "a hide older" : "a show older"),
                std::string::npos);
      // The older-sessions hint shows exactly when older sessions are hidden.
      EXPECT_EQ(last.find(older_hint) == std::string::npos, c.older_shown_at_last);
    }
  }
}

TEST(LiveShow, RedrawsOnlyForNewEvents) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  Logs logs({busy.front()});
  const fs::path log = logs.events / "claude-code-a.jsonl";
  FakeTerminal term;
  auto add = [&] { append(log, {{ago(1), "status", "claude-code:aaaa1111", R"({"state":"idle"})"}}); };
  // Pass, pass, a pass that appends an event, pass, pass, then the closing pass and q. Only the
  // pass after the append redraws, giving 4 flushes: enter, 1 events, 2 events, leave.
  term.script = {{}, {}, {std::nullopt, add}, {}, {}};
  ASSERT_TRUE(live::show(logs.tail, live::Options{}, term));
  ASSERT_EQ(term.flushes.size(), 4u);
  EXPECT_NE(term.flushes[1].find("1 events"), std::string::npos);
  EXPECT_NE(term.flushes[2].find("2 events"), std::string::npos);
}

TEST(LiveShow, EveryWayOutRestoresTheTerminal) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  Logs logs({busy.front()});
  {
    FakeTerminal term;
    // A size error is prefixed with "terminal: ", and the terminal is still left, with nothing
    // drawn.
    term.fail_size = true;
    auto shown = live::show(logs.tail, live::Options{}, term);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "terminal: no size");
    EXPECT_EQ(term.written, enter + leave);
    EXPECT_EQ(term.raw_offs, 1);
  }
  {
    FakeTerminal term;
    live::Options options;
    // A choice error also leaves raw mode and writes only enter and leave.
    options.session = "5f2c";
    auto shown = live::show(logs.tail, options, term);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "no session matches 5f2c");
    EXPECT_EQ(term.written, enter + leave);
    EXPECT_FALSE(term.raw);
  }
  {
    FakeTerminal term;
    // An exception passes through show, yet enter and leave are both written and raw mode ends
    // once.
    term.throw_on_size = true;
    EXPECT_THROW(static_cast<void>(live::show(logs.tail, live::Options{}, term)),
                 std::runtime_error);
    EXPECT_EQ(term.written, enter + leave);
    EXPECT_EQ(term.raw_offs, 1);
  }
  {
    FakeTerminal term;  // a caught signal ends the loop after its pass
    // The signal is caught during the second pass. The loop ends after that pass, so the key a is
    // never read.
    term.script = {{}, {std::nullopt, [] { live::on_signal(SIGTERM); }}, FakeTerminal::key(U'a')};
    ASSERT_TRUE(live::show(logs.tail, live::Options{}, term));
    EXPECT_EQ(live::caught_signal(), SIGTERM);
    // Clears the caught signal so later tests start without one.
    live::on_signal(0);
    EXPECT_EQ(term.script.size(), 1u);
    EXPECT_EQ(term.flushes.back(), leave);
  }
}

TEST(LivePrintRow, CutsAcrossSpansAndStylesEachSpan) {
  using render::Style;
  // Seven spans, one per style; "é" takes one column though it is two bytes.
  const render::Row row = {{"ab", Style::Plain},  {"cé", Style::Muted}, {"d", Style::Name},
                           {"e", Style::Active},  {"f", Style::Attention},
                           {"g", Style::Done},    {"hij", Style::Alarm}};
  struct Case {
    std::size_t width;
    std::string out;
  };
  // Width 3 keeps "ab" without sequences, since plain spans get none, and "c" wrapped in muted
  // styling. Width 9 counts a, b, c, é, d, e, f, g, h (9 columns), so "hij" is cut to "h", still
  // closed by its style's ending.
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {3, "ab\x1b[90mc\x1b[39m"},
      {100,
       "ab\x1b[90mcé\x1b[39m\x1b[1md\x1b[0m\x1b[36me\x1b[39m\x1b[33m\x1b[1mf\x1b[0m"
       "\x1b[32mg\x1b[39m\x1b[31m\x1b[1mhij\x1b[0m"},
      {9, "ab\x1b[90mcé\x1b[39m\x1b[1md\x1b[0m\x1b[36me\x1b[39m\x1b[33m\x1b[1mf\x1b[0m"
          "\x1b[32mg\x1b[39m\x1b[31m\x1b[1mh\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    FakeTerminal term;
    ASSERT_TRUE(live::print_row(term, row, c.width));
    // print_row only writes; flushing moves the bytes into written.
    ASSERT_TRUE(term.flush());
    EXPECT_EQ(term.written, c.out);
  }
}

/// Reads from `fd` until `text` has arrived (or `timeout` passes).
std::string read_until(int fd, std::string& got, std::string_view text,
                       std::chrono::milliseconds timeout = 5s) {
  // Polls in 100 ms steps, so the deadline is checked even when nothing arrives. Both the returned
  // text and got hold everything read so far.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error stops waiting early.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(LivePlain, AFramePerChangeUntilTheReaderGoes) {
  ScopedEnv env("KESTRUNE_NOW", now_text);
  Logs logs({busy.front()});
  // A folder named like a log can never be read: it must not stop the view.
  fs::create_directory(logs.events / "broken.jsonl");
  // Set so that the unreadable entry is reported and left out instead of ending the view.
  logs.tail.skip_unreadable = true;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Starts as an error, so a thread that never returns fails the final check.
  std::expected<void, std::string> result = std::unexpected(std::string("still running"));
  testing::internal::CaptureStderr();
  // print_frames writes plain frames to the pipe's write end until writing there fails.
  std::thread view([&] { result = live::print_frames(logs.tail, live::Options{}, fds[1]); });

  std::string got;
  read_until(fds[0], got, "1 events");
  auto first = live::frame(timed({busy.front()}), live::Options{}, false, false);
  ASSERT_TRUE(first);
  const std::string first_text = text_of(*first);
  // Waiting for text that is never sent shows that time passing alone draws no new frame.
  read_until(fds[0], got, "never", 600ms);  // time alone draws nothing
  EXPECT_EQ(got, first_text);

  append(logs.events / "claude-code-b.jsonl",
         {{ago(1), "session.started", "codex:bbbb", R"({"title":"Second"})"}});
  read_until(fds[0], got, "Second");
  ASSERT_EQ(got.substr(0, first_text.size()), first_text);
  const std::string second = got.substr(first_text.size());
  // The first frame ends in a newline and the next begins after one blank line, so the second part
  // starts with "\n" and "K".
  EXPECT_EQ(second.substr(0, 2), "\nK");
  EXPECT_NE(second.find("2 sessions · 0 working · 2 events"), std::string::npos);
  // Plain frames carry no escape sequences.
  EXPECT_EQ(got.find('\x1b'), std::string::npos);

  ::close(fds[0]);
  view.join();  // within a wait, not at the next frame
  ::close(fds[1]);
  // The reader going away ends print_frames without an error.
  EXPECT_TRUE(result) << result.error();
  // The folder is told of once, as `tree` does, however often it is tried.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("kestrune: couldn't read {}; left it out\n",
                        (logs.events / "broken.jsonl").string()));
}

// ---- Under a terminal --------------------------------------------------------

/// A child that runs the view on its terminal over `events`, exiting 0 when
/// it returned without error and left the terminal's mode as it found it.
std::function<int()> view_in_child(fs::path events, live::Options options = {},
                                   bool ignore_hup = false) {
  // Runs in the child behind the pty. Exits 1 with the error on stderr, 3 if the terminal's local,
  // input or output flags changed, and 0 otherwise.
  return [events = std::move(events), options = std::move(options), ignore_hup] {
    ::setenv("KESTRUNE_NOW", now_text.c_str(), 1);
    // The hangup is ignored before run starts, so a test can check that run keeps it ignored.
    if (ignore_hup) ::signal(SIGHUP, SIG_IGN);
    termios before{}, after{};
    ::tcgetattr(0, &before);
    auto result = live::run(events, options);
    ::tcgetattr(0, &after);
    if (!result) {
      std::fprintf(stderr, "kestrune: %s\n", result.error().c_str());
      return 1;
    }
    const bool same = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag &&
                      before.c_oflag == after.c_oflag;
    return same ? 0 : 3;
  };
}

TEST(LiveTerminal, KeysQuitAndTheModeComesBack) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "events");
  append(tmp.path() / "events" / "a.jsonl", {busy.back()});
  // The quit keys q, Esc and the Ctrl+C byte, typed one per child.
  for (const std::string key : {"q", "\x1b", "\x03"}) {
    SCOPED_TRACE(static_cast<int>(key[0]));
    testsupport::Pty pty(60, 10, view_in_child(tmp.path() / "events"));
    ASSERT_TRUE(pty.wait_for("a show older sessions")) << pty.out;
    EXPECT_EQ(pty.out.substr(0, enter.size()), enter);
    EXPECT_NE(pty.out.find("Kestrune\x1b[0m\x1b[32m  ● live"), std::string::npos);
    const std::size_t drawn = pty.out.size();
    // Q does nothing. a shows older sessions, seen only in output after the first full draw.
    pty.type("Q");
    pty.type("a");
    ASSERT_TRUE(pty.wait_for("a hide older sessions", drawn)) << pty.out;
    pty.type(key);
    // 0 means run returned without error and left the terminal flags as they were.
    EXPECT_EQ(pty.finish(), 0) << pty.out;
    EXPECT_EQ(pty.out.substr(pty.out.size() - leave.size()), leave);
  }
}

TEST(LiveTerminal, ResizeRedrawsWithTheFooterOnTheNewLastLine) {
  TempDir tmp;
  testsupport::Pty pty(60, 10, view_in_child(tmp.path() / "events"));
  // The footer's cursor sequence names row 10 on the 10-row pty; after the resize to 20 rows it
  // must name row 20.
  ASSERT_TRUE(pty.wait_for("\x1b[10;1H")) << pty.out;
  const std::size_t drawn = pty.out.size();
  pty.resize(50, 20);
  EXPECT_TRUE(pty.wait_for("\x1b[20;1H", drawn)) << pty.out;
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(LiveTerminal, SignalsRestoreTheTerminalAndEndTheProcess) {
  TempDir tmp;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    testsupport::Pty pty(60, 10, view_in_child(tmp.path() / "events"));
    ASSERT_TRUE(pty.wait_for("show older sessions")) << pty.out;
    pty.signal(sig);
    // Dying from the signal gives the child 128 + its number, e.g. 143 for SIGTERM, and the leave
    // sequence is still written last.
    EXPECT_EQ(pty.finish(), 128 + sig) << pty.out;
    EXPECT_EQ(pty.out.substr(pty.out.size() - leave.size()), leave);
  }
}

TEST(LiveTerminal, AnIgnoredHangupStaysIgnored) {
  TempDir tmp;
  testsupport::Pty pty(60, 10, view_in_child(tmp.path() / "events", {}, true));
  ASSERT_TRUE(pty.wait_for("show older sessions")) << pty.out;
  // The ignored hangup must not end the view; q afterwards still exits with 0.
  pty.signal(SIGHUP);
  std::this_thread::sleep_for(400ms);
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0) << pty.out;
}

TEST(LiveTerminal, AChoiceErrorComesAfterTheTerminalIsBack) {
  TempDir tmp;
  live::Options options;
  options.session = "5f2c";
  testsupport::Pty pty(60, 10, view_in_child(tmp.path() / "events", options));
  EXPECT_EQ(pty.finish(), 1);
  // The error is printed only after leave, and the pty turns its newline into "\r\n".
  EXPECT_EQ(pty.out, enter + leave + "kestrune: no session matches 5f2c\r\n");
}

TEST(LiveRun, AFolderThatCantBeListedFailsBeforeTheTerminal) {
  TempDir tmp;
  // A regular file stands where the folder should be, so listing fails with ENOTDIR, and no
  // terminal is involved.
  testsupport::write_file(tmp.path() / "events", "not a folder");
  auto result = live::run(tmp.path() / "events", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("reading {}: {}", (tmp.path() / "events").string(),
                                        std::strerror(ENOTDIR)));
}

}  // namespace

namespace {

// ---- Through the command's handler ---------------------------------------------

TEST(TailCommand, PlainFramesThroughAPipeEndWithStatus0WhenTheReaderGoes) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "events");
  append(tmp.path() / "events" / "a.jsonl", busy);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Child: stdout goes to the pipe, so the handler writes plain frames there.
  if (child == 0) {
    ::alarm(20);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("KESTRUNE_HOME", tmp.path().c_str(), 1);
    ::setenv("KESTRUNE_NOW", now_text.c_str(), 1);
    // all shows older sessions too, giving 2 sessions; ascii makes the last branch "`- ".
    auto status = cli::handle(cli::Tail{.all = true, .ascii = true});
    // _Exit skips the child's copy of the test framework's exit handlers.
    std::_Exit(status ? *status : 1);
  }
  ::close(fds[1]);
  std::string got;
  read_until(fds[0], got, "Old work");
  EXPECT_EQ(got.substr(0, got.find('\n')),
            "Kestrune  12:00:00 UTC  2 sessions · 2 working · 6 events  1 needs you  1 stale?");
  EXPECT_NE(got.find("`- "), std::string::npos);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TailCommand, FullScreenOnATerminal) {
  TempDir tmp;
  // On a pty the same handler draws full screen, with the footer on row 12 of 12.
  testsupport::Pty pty(70, 12, [&] {
    ::setenv("KESTRUNE_HOME", tmp.path().c_str(), 1);
    ::setenv("KESTRUNE_NOW", now_text.c_str(), 1);
    auto status = cli::handle(cli::Tail{});
    return status ? *status : 1;
  });
  ASSERT_TRUE(pty.wait_for("No sessions yet.")) << pty.out;
  EXPECT_TRUE(pty.wait_for("\x1b[12;1H\x1b[90mq quit · a show older sessions")) << pty.out;
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

}  // namespace

namespace {

// ---- The program, end to end ------------------------------------------------

/// Whether the built program has the `tail` subcommand yet.
bool program_has_tail() {
  // Runs the built program with "tail --help"; exit status 0 means the subcommand is there.
  return testsupport::run({"tail", "--help"}, "", {}).status == 0;
}

TEST(TailProgram, PipedIntoAnotherProgram) {
  if (!program_has_tail()) GTEST_SKIP() << "no `tail` on the command line yet";
  TempDir tmp;
  fs::create_directories(tmp.path() / "events");
  append(tmp.path() / "events" / "a.jsonl", {busy.front()});
  // kestrune tail | cat, with the test as `cat`.
  int fds[2];
  // O_CLOEXEC keeps both ends from passing through execve. dup2 onto stdout makes a copy without
  // the flag, so only stdout stays open in the program.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Built before fork, so the child does no more than dup2 and execve.
  std::vector<std::string> argv_text = {testsupport::program(), "tail"};
  std::vector<std::string> env_text = testsupport::clean_env(
      {{"KESTRUNE_HOME", tmp.path().string()}, {"KESTRUNE_NOW", now_text}});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(testsupport::program(), testsupport::c_strings(argv_text).data(),
             testsupport::c_strings(env_text).data());
    // Reached only if execve fails.
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string got;
  read_until(fds[0], got, "1 events");
  append(tmp.path() / "events" / "b.jsonl",
         {{ago(1), "session.started", "codex:bbbb", R"({"title":"Second"})"}});
  read_until(fds[0], got, "Second");
  // The first frame, then a blank row; the next frame follows after another blank line.
  EXPECT_TRUE(got.starts_with("Kestrune  12:00:00 UTC  1 session · 0 working · 1 events\n\n"))
      << got;
  EXPECT_NE(got.find("\n\nKestrune  12:00:00 UTC  2 sessions · 0 working · 2 events\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TailProgram, OnATerminal) {
  if (!program_has_tail()) GTEST_SKIP() << "no `tail` on the command line yet";
  TempDir tmp;
  const std::map<std::string, std::string> env = {{"KESTRUNE_HOME", tmp.path().string()},
                                                  {"KESTRUNE_NOW", now_text}};
  {
    // --ascii still gives a full-screen view on a terminal; SIGTERM ends it with 128 + 15 after
    // leave.
    testsupport::Pty pty(70, 12, testsupport::Pty::program({"tail", "--ascii"}, env));
    ASSERT_TRUE(pty.wait_for("\x1b[12;1H\x1b[90mq quit · a show older sessions")) << pty.out;
    EXPECT_TRUE(pty.out.starts_with(enter)) << pty.out;
    EXPECT_NE(pty.out.find("No sessions yet."), std::string::npos);
    pty.signal(SIGTERM);
    EXPECT_EQ(pty.finish(), 128 + SIGTERM);
    EXPECT_TRUE(pty.out.ends_with(leave)) << pty.out;
  }
  {
    // An unmatched session exits with 1 and prints its error after leave.
    testsupport::Pty pty(70, 12, testsupport::Pty::program({"tail", "--session", "5f2c"}, env));
    EXPECT_EQ(pty.finish(), 1);
    EXPECT_EQ(pty.out, enter + leave + "kestrune: no session matches 5f2c\r\n");
  }
}

}  // namespace
