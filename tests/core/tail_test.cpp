/*
 * Tests Tail, which polls a folder of .jsonl logs and keeps a shared, time-ordered list of events
 * along with a read offset for each log. Each test writes logs into its own temporary folder,
 * calls poll, and checks three things: the returned flag (true only when the list changed), the
 * event ids in order, and the offsets. Comparing the list's pointer shows whether a poll grew the
 * list in place or built a new one after a reset. Copies of the shared pointer, held across a
 * poll, show what earlier holders keep. Failed polls are checked to keep no events.
 */
#include "core/tail.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/events.hpp"

namespace fs = std::filesystem;
using view::tail::Tail;

namespace {

// Makes a unique folder under the test temporary directory with mkdtemp, and removes it with all
// its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "tail_test.XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Builds one complete log line on node codex:s, ending in a newline. Its size is used as the byte
// length of a fully read line.
std::string line(std::string_view id, std::string_view ts = "2024-05-01T12:00:00.000Z",
                 std::string_view type = "status") {
  return testsupport::event_line(std::string(id), std::string(ts), std::string(type), "codex:s");
}

// Appends in binary mode and creates the file if it is absent. The stream is a temporary, so the
// bytes reach the file before the next statement runs.
void add(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

std::vector<std::string> ids(const std::vector<timeline::Timed>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.event->id);
  return out;
}

// Marks the test failed, without stopping it, when poll returns an error, and then counts as
// false. Otherwise returns whether the poll changed the list.
bool poll(Tail& tail) {
  auto r = tail.poll();
  EXPECT_TRUE(r) << r.error().message;
  return r.value_or(false);
}

using Ids = std::vector<std::string>;

// A missing folder is not an error, and neither is an empty one: both polls report no change until
// a log with a complete line appears.
TEST(Tail, MissingFolderThenFirstLog) {
  TempDir tmp;
  Tail tail(tmp.path / "events");
  EXPECT_FALSE(poll(tail));
  EXPECT_TRUE(tail.events->empty());
  fs::create_directory(tmp.path / "events");
  EXPECT_FALSE(poll(tail));
  add(tmp.path / "events/a.jsonl", line("A1"));
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), Ids{"A1"});
  EXPECT_FALSE(poll(tail));
}

TEST(Tail, NewLogsAmongKnownOnesAreReadWithoutAReset) {
  TempDir tmp;
  add(tmp.path / "b.jsonl", line("B1", "2024-05-01T12:00:02Z"));
  add(tmp.path / "d.jsonl", line("D1", "2024-05-01T12:00:04Z"));
  Tail tail(tmp.path);
  ASSERT_TRUE(poll(tail));
  // The raw pointer is kept only to compare identity after the next poll.
  const auto* list = tail.events.get();

  // Before, between and after the known names; one of them still empty.
  add(tmp.path / "a.jsonl", line("A1", "2024-05-01T12:00:01Z"));
  // Created empty, so it becomes known at offset 0 with no events.
  add(tmp.path / "c.jsonl", "");
  add(tmp.path / "d.jsonl", line("D2", "2024-05-01T12:00:05Z"));
  add(tmp.path / "e.jsonl", line("E1", "2024-05-01T12:00:06Z"));
  ASSERT_TRUE(poll(tail));
  EXPECT_EQ(tail.events.get(), list);  // no reset: the same list, grown
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "B1", "D1", "D2", "E1"}));
  // The offsets map iterates in path order, as the expected a-to-e sequence shows. Each read log
  // sits at its full size, and the empty c.jsonl stays at 0.
  std::vector<std::uint64_t> offsets;
  for (const auto& [path, read] : tail.offsets) offsets.push_back(read.offset);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{fs::file_size(tmp.path / "a.jsonl"),
                                                 fs::file_size(tmp.path / "b.jsonl"), 0,
                                                 fs::file_size(tmp.path / "d.jsonl"),
                                                 fs::file_size(tmp.path / "e.jsonl")}));
  EXPECT_FALSE(poll(tail));
}

TEST(Tail, TakesCompleteLinesOnlyAndEachOnce) {
  TempDir tmp;
  const fs::path log = tmp.path / "a.jsonl";
  Tail tail(tmp.path);
  std::string second = line("A2");
  // The A1 line plus only the first 20 bytes of A2. Only A1 is taken, and the offset stops at the
  // end of A1's line, so the partial bytes are read again once completed.
  add(log, line("A1") + second.substr(0, 20));
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), Ids{"A1"});
  EXPECT_EQ(tail.offsets.at(log).offset, line("A1").size());

  // This takes bytes 20 up to, but not including, the final newline. For a 100-byte line that is
  // bytes 20 to 98, so the line is one byte short of complete.
  add(log, second.substr(20, second.size() - 21));  // still no "\n"
  EXPECT_FALSE(poll(tail));
  add(log, "\n");
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "A2"}));
  EXPECT_EQ(tail.offsets.at(log).offset, fs::file_size(log));

  // Bad, blank and good lines: one event; then only a bad line: no change.
  auto kept = (*tail.events)[0].event;
  // An unparseable line, an empty line and a whitespace-only line with a carriage return give
  // nothing. Only A3 is added.
  add(log, "{oops\n\n \t\r\n" + line("A3"));
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "A2", "A3"}));
  EXPECT_EQ((*tail.events)[0].event, kept);  // earlier events are not read again
  // A complete but unparseable line reports no change, yet the offset still moves past it, so it
  // is not parsed again.
  add(log, "not an event\n");
  EXPECT_FALSE(poll(tail));
  EXPECT_EQ(tail.offsets.at(log).offset, fs::file_size(log));
}

// Each case starts with a, b and c, where b holds B1 and B2. After the change, b's old events must
// go and its current lines be read, with A1 and C1 untouched. A second poll must then find
// nothing.
TEST(Tail, RemovedRenamedShortenedOrReplacedLogResets) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& dir);
    Ids want;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& d) { fs::remove(d / "b.jsonl"); }, {"A1", "C1"}},
      {"renamed away", [](const fs::path& d) { fs::rename(d / "b.jsonl", d / "b.jsonl.old"); }, {"A1", "C1"}},
      {"shortened",
       [](const fs::path& d) {
         fs::resize_file(d / "b.jsonl", 0);
         add(d / "b.jsonl", line("B9", "2024-05-01T12:00:02Z"));  // shorter than before
       },
       {"A1", "B9", "C1"}},
      {"replaced by a shorter file",
       [](const fs::path& d) {
         add(d / "b.new", line("B8", "2024-05-01T12:00:02Z"));
         fs::rename(d / "b.new", d / "b.jsonl");
       },
       {"A1", "B8", "C1"}},
      {"replaced by a file as long or longer",
       [](const fs::path& d) {
         add(d / "b.new", line("B7", "2024-05-01T12:00:02Z") + line("B8", "2024-05-01T12:00:03Z") +
                              line("B9", "2024-05-01T12:00:03Z"));
         fs::rename(d / "b.new", d / "b.jsonl");
       },
       {"A1", "B7", "B8", "B9", "C1"}},
      // Written anew at the same device and inode, as long as before or longer:
      // only the bytes before the offset tell it from appended lines.
      {"rewritten in place, longer",
       [](const fs::path& d) {
         testsupport::rewrite_in_place(d / "b.jsonl", line("B7", "2024-05-01T12:00:02Z") + line("B8", "2024-05-01T12:00:03Z") +
                                    line("B9", "2024-05-01T12:00:03Z"));
       },
       {"A1", "B7", "B8", "B9", "C1"}},
      {"rewritten in place, as long",
       [](const fs::path& d) {
         // These two lines are the same length as B1 and B2 (same id length, same time format), so
         // the file's size does not change.
         testsupport::rewrite_in_place(d / "b.jsonl", line("B3", "2024-05-01T12:00:02Z") + line("B4", "2024-05-01T12:00:03Z"));
       },
       {"A1", "B3", "B4", "C1"}},
      {"renamed over twice, the second at the first one's inode",
       [](const fs::path& d) {
         testsupport::renamed_over_twice(d / "b.jsonl", line("B5", "2024-05-01T12:00:02Z"),
                            line("B7", "2024-05-01T12:00:02Z") + line("B8", "2024-05-01T12:00:03Z") +
                                line("B9", "2024-05-01T12:00:03Z"));
       },
       {"A1", "B7", "B8", "B9", "C1"}},
      {"removed and written again, longer",
       [](const fs::path& d) {
         fs::remove(d / "b.jsonl");
         add(d / "b.jsonl", line("B7", "2024-05-01T12:00:02Z") + line("B8", "2024-05-01T12:00:03Z") +
                                line("B9", "2024-05-01T12:00:03Z"));
       },
       {"A1", "B7", "B8", "B9", "C1"}},
      {"all gone", [](const fs::path& d) { for (auto n : {"a", "b", "c"}) fs::remove(d / (std::string(n) + ".jsonl")); }, {}},
  };
  // A fresh folder and Tail for each case, so no state carries between cases.
  for (const auto& c : cases) {
    TempDir tmp;
    add(tmp.path / "a.jsonl", line("A1", "2024-05-01T12:00:01Z"));
    add(tmp.path / "b.jsonl", line("B1", "2024-05-01T12:00:02Z") + line("B2", "2024-05-01T12:00:03Z"));
    add(tmp.path / "c.jsonl", line("C1", "2024-05-01T12:00:04Z"));
    Tail tail(tmp.path);
    ASSERT_TRUE(poll(tail));
    // Holds the pre-change list, so the reset must build a new list rather than clear this one.
    auto before = tail.events;
    c.change(tmp.path);
    EXPECT_TRUE(poll(tail)) << c.name;
    EXPECT_EQ(ids(*tail.events), c.want) << c.name;
    EXPECT_EQ(ids(*before), (Ids{"A1", "B1", "B2", "C1"})) << c.name;  // holders keep theirs
    EXPECT_FALSE(poll(tail)) << c.name;
  }
}

TEST(Tail, ALongLogReadOnAcrossPollsIsTheSameUntilWrittenAnew) {
  // More than the bytes a reader keeps of a log's end before its offset:
  // appends, a touch, and lines written in pieces keep the list; the same
  // log written anew with its last line changed and one more resets it.
  TempDir tmp;
  const fs::path log = tmp.path / "a.jsonl";
  std::string text;
  for (int i = 0; i < 100; ++i) text += line(fmt::format("A{:02}", i), "2024-05-01T12:00:01Z");
  // Guarantees the log exceeds twice mark_bytes, so the start of the file lies well outside the
  // bytes a reader keeps near its offset.
  ASSERT_GT(text.size(), 2 * view::tail::mark_bytes);
  add(log, text);
  Tail tail(tmp.path);
  ASSERT_TRUE(poll(tail));
  const auto* list = tail.events.get();
  const std::string next = line("B1", "2024-05-01T12:00:02Z");
  // Thirty bytes of B1 with no newline: no complete line, so no change.
  add(log, next.substr(0, 30));
  EXPECT_FALSE(poll(tail));
  add(log, next.substr(30));
  EXPECT_TRUE(poll(tail));
  // A permission change alters metadata only, and must not count as a change or a reset.
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  EXPECT_FALSE(poll(tail));
  add(log, line("B2", "2024-05-01T12:00:03Z"));
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(tail.events.get(), list);
  // 100 initial lines plus B1 and B2 gives 102, all in the original list.
  EXPECT_EQ(tail.events->size(), 102u);
  EXPECT_EQ(tail.events->back().event->id, "B2");

  // Same content up to B1, then B3 where B2 was (the same length), then B4 beyond. The file is
  // longer and has the same inode, so only the bytes before the offset show it was rewritten.
  text += next + line("B3", "2024-05-01T12:00:03Z") + line("B4", "2024-05-01T12:00:04Z");
  testsupport::rewrite_in_place(log, text);
  EXPECT_TRUE(poll(tail));
  // After the reset the new list holds 100 + B1 + B3 + B4 = 103 events.
  EXPECT_NE(tail.events.get(), list);
  EXPECT_EQ(tail.events->size(), 103u);
  EXPECT_EQ((*tail.events)[101].event->id, "B3");
  EXPECT_EQ(tail.events->back().event->id, "B4");
  EXPECT_FALSE(poll(tail));
}

TEST(Tail, LogsBeingWrittenAreReadOnNeverReadAgain) {
  // Logs whose last line is half written, of many lengths, several of them
  // written to between two polls. A reset (every log read again) would
  // answer a poll that finds no new event with true, and read the events
  // kept anew.
  using testsupport::HalfWrittenLogs;
  TempDir tmp;
  HalfWrittenLogs logs(tmp.path, 24);
  Tail tail(tmp.path);
  ASSERT_TRUE(poll(tail));
  EXPECT_EQ(tail.events->size(), logs.events());
  for (const HalfWrittenLogs::Step& step : HalfWrittenLogs::steps()) {
    SCOPED_TRACE(step.what);
    step.change(logs);
    const auto held = tail.events;
    // Each step states whether it completes new events, and poll must report exactly that.
    EXPECT_EQ(poll(tail), step.adds);
    EXPECT_EQ(tail.events->size(), logs.events());
    // Every envelope held before the poll must still be in the new list, by pointer, which proves
    // none was parsed again.
    std::set<const event::Envelope*> kept;
    for (const auto& t : *tail.events) kept.insert(t.event.get());
    EXPECT_TRUE(std::ranges::all_of(*held, [&](const auto& t) { return kept.contains(t.event.get()); }))
        << "events read anew";
  }
}

TEST(Tail, ListIsCopiedOnlyWhenSomeoneHoldsIt) {
  TempDir tmp;
  const fs::path log = tmp.path / "a.jsonl";
  Tail tail(tmp.path);
  add(log, line("A1", "2024-05-01T12:00:01Z"));
  ASSERT_TRUE(poll(tail));

  // With another holder, inserting an event earlier than A1 must copy the list, leaving the held
  // copy as it was.
  auto held = tail.events;
  add(log, line("A0", "2024-05-01T12:00:00Z"));
  ASSERT_TRUE(poll(tail));
  EXPECT_NE(tail.events, held);
  EXPECT_EQ(ids(*held), Ids{"A1"});
  EXPECT_EQ(ids(*tail.events), (Ids{"A0", "A1"}));
  EXPECT_EQ((*tail.events)[1].event, (*held)[0].event);  // envelopes are shared, not copied

  // Once no one else holds the list, the next poll may change it in place.
  held.reset();
  const auto* list = tail.events.get();
  add(log, line("A2", "2024-05-01T12:00:02Z"));
  ASSERT_TRUE(poll(tail));
  EXPECT_EQ(tail.events.get(), list);  // changed in place
  EXPECT_EQ(ids(*tail.events), (Ids{"A0", "A1", "A2"}));
}

TEST(Tail, FailedPollKeepsNothingAndTheNextReadsEachLineOnce) {
  TempDir tmp;
  add(tmp.path / "a.jsonl", line("A1", "2024-05-01T12:00:01Z"));
  // The poll reads logs in name order, so a.jsonl is read before this failure. The test checks
  // that a.jsonl's event is not kept anyway.
  fs::create_directory(tmp.path / "b.jsonl");  // fails to read, after a.jsonl
  add(tmp.path / "c.jsonl", line("C1", "2024-05-01T12:00:03Z"));
  Tail tail(tmp.path);
  auto failed = tail.poll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EISDIR);
  EXPECT_TRUE(tail.events->empty());
  EXPECT_TRUE(tail.offsets.empty());

  fs::remove(tmp.path / "b.jsonl");
  add(tmp.path / "b.jsonl", line("B1", "2024-05-01T12:00:02Z"));
  // A1 appears once, not twice, because the failed poll recorded no offset for a.jsonl.
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "B1", "C1"}));
  EXPECT_FALSE(poll(tail));
}

TEST(Tail, LinkToADeviceFailsThePoll) {
  TempDir tmp;
  add(tmp.path / "a.jsonl", line("A1", "2024-05-01T12:00:01Z"));
  // A link to a device is refused as not a regular file, instead of being read.
  fs::create_symlink("/dev/zero", tmp.path / "b.jsonl");
  Tail tail(tmp.path);
  auto failed = tail.poll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "not a regular file");
  EXPECT_TRUE(tail.events->empty());
}

TEST(Tail, AFolderPathHoldingANulByteIsRefusedNotCutShort) {
  // The system reads a path up to its NUL: the folder named so holds a log,
  // which is not the events of the path given.
  TempDir tmp;
  add(tmp.path / "a.jsonl", line("A1"));
  // The 5 is the length of "\0junk", so the NUL and the trailing bytes stay inside the path
  // string.
  const fs::path folder = tmp.path.string() + std::string("\0junk", 5);
  auto listed = view::tail::list_logs(folder);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, EINVAL);
  Tail tail(folder);
  tail.skip_unreadable = true;  // the folder itself can't be read: no log to leave out
  auto polled = tail.poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().text(), "the path holds a NUL byte");
  EXPECT_TRUE(tail.events->empty());
  // Nothing is left out either, because the failure is in the folder itself rather than in one
  // log.
  EXPECT_TRUE(tail.left_out.now.empty());
}

TEST(Tail, LinkToAFifoFailsThePollInsteadOfStallingIt) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp.path / "pipe").c_str(), 0600), 0);
  fs::create_symlink(tmp.path / "pipe", tmp.path / "a.jsonl");
  // In a child with an alarm, so that a stall fails the test instead of hanging it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child exits 0 only if the poll failed and kept no events. If opening the FIFO blocks, the
  // alarm kills the child after 5 seconds.
  if (child == 0) {
    ::alarm(5);
    Tail tail(tmp.path);
    auto r = tail.poll();
    ::_exit(!r && tail.events->empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by the alarm's signal did not exit normally, which this catches.
  ASSERT_TRUE(WIFEXITED(status)) << "the poll stalled on the FIFO";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Tail, KeepsTimelineOrderAcrossPolls) {
  TempDir tmp;
  const fs::path a = tmp.path / "a.jsonl", b = tmp.path / "b.jsonl";
  // The first file begins with a keyframe: it stays first.
  add(a, line("K", "2024-05-01T12:00:09Z", "keyframe") + line("A5", "2024-05-01T12:00:05Z"));
  add(b, line("B3", "2024-05-01T12:00:03Z") + line("Bx", "not a time"));
  Tail tail(tmp.path);
  ASSERT_TRUE(poll(tail));
  // The keyframe stays first. Bx's unreadable time counts as the earliest, so it comes before B3
  // at 03 and A5 at 05.
  EXPECT_EQ(ids(*tail.events), (Ids{"K", "Bx", "B3", "A5"}));

  // New events merge in; equal times order by id; the keyframe stays first.
  add(b, line("B4b", "2024-05-01T12:00:04Z") + line("B0", "2024-05-01T12:00:00Z"));
  add(a, line("B4a", "2024-05-01T12:00:04Z") + line("A5", "2024-05-01T12:00:05Z"));
  ASSERT_TRUE(poll(tail));
  // B0 at 00 follows Bx's epoch time. B4a comes before B4b at the same 04 because of their ids.
  // The two A5 events are both kept, in order.
  EXPECT_EQ(ids(*tail.events), (Ids{"K", "Bx", "B0", "B3", "B4a", "B4b", "A5", "A5"}));

  // The merged list is what sorting everything at once gives.
  auto resorted = *tail.events;
  timeline::sort(resorted);
  for (std::size_t i = 0; i < resorted.size(); ++i) {
    EXPECT_EQ(resorted[i].event, (*tail.events)[i].event) << i;
  }
}

}  // namespace

TEST(Tail, SkippingUnreadableLogsReadsTheOthersAndTriesAgain) {
  TempDir tmp;
  const fs::path b = tmp.path / "b.jsonl", fifo = tmp.path / "f.jsonl", zero = tmp.path / "z.jsonl";
  add(tmp.path / "a.jsonl", line("A1", "2024-05-01T12:00:01Z"));
  fs::create_directory(b);  // can never be read
  add(tmp.path / "c.jsonl", line("C1", "2024-05-01T12:00:03Z"));
  Tail tail(tmp.path);
  tail.skip_unreadable = true;
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "C1"}));
  // With skip_unreadable, the folder-named log goes to left_out.now, which lists everything left
  // out at present. The same log goes to left_out.fresh, which lists only what is newly left out.
  EXPECT_EQ(tail.left_out.now, std::vector<fs::path>{b});
  EXPECT_EQ(tail.left_out.fresh, std::vector<fs::path>{b});
  // Clearing fresh tells the Tail these paths were reported, and a later poll does not list b
  // again.
  tail.left_out.fresh.clear();
  EXPECT_FALSE(poll(tail));
  EXPECT_TRUE(tail.left_out.fresh.empty());  // told once

  // Links to a FIFO and to a device appear: left out too, the rest read on.
  ASSERT_EQ(::mkfifo((tmp.path / "pipe").c_str(), 0600), 0);
  fs::create_symlink(tmp.path / "pipe", fifo);
  fs::create_symlink("/dev/zero", zero);
  add(tmp.path / "c.jsonl", line("C2", "2024-05-01T12:00:04Z"));
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "C1", "C2"}));
  // Paths are listed in name order: b, f, z.
  EXPECT_EQ(tail.left_out.now, (std::vector<fs::path>{b, fifo, zero}));
  EXPECT_EQ(tail.left_out.fresh, (std::vector<fs::path>{fifo, zero}));
  tail.left_out.fresh.clear();

  fs::remove(b);  // readable at last
  add(b, line("B1", "2024-05-01T12:00:02Z"));
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "B1", "C1", "C2"}));
  // b is read now, so it drops out of now and is not reported as fresh.
  EXPECT_EQ(tail.left_out.now, (std::vector<fs::path>{fifo, zero}));
  EXPECT_TRUE(tail.left_out.fresh.empty());

  // A log replaced by a folder: its events go, and it is told of again.
  fs::remove(b);
  fs::create_directory(b);
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "C1", "C2"}));
  EXPECT_EQ(tail.left_out.fresh, std::vector<fs::path>{b});
}

TEST(Tail, ALinkedLogIsReadWholeAndARetargetedLinkReadAgain) {
  TempDir tmp;
  fs::create_directory(tmp.path / "events");
  const fs::path log = tmp.path / "events" / "a.jsonl";
  add(tmp.path / "one", line("A1", "2024-05-01T12:00:01Z") + line("A2", "2024-05-01T12:00:02Z"));
  add(tmp.path / "two", line("B1", "2024-05-01T12:00:01Z") + line("B2", "2024-05-01T12:00:02Z") +
                            line("B3", "2024-05-01T12:00:03Z"));
  fs::create_symlink(tmp.path / "one", log);
  Tail tail(tmp.path / "events");
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "A2"}));
  add(tmp.path / "one", line("A3", "2024-05-01T12:00:03Z"));
  // Lines appended to the link's target are read on through the link.
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"A1", "A2", "A3"}));
  fs::remove(log);
  fs::create_symlink(tmp.path / "two", log);
  // After the link points elsewhere, only the new target's events remain and the A events go.
  EXPECT_TRUE(poll(tail));
  EXPECT_EQ(ids(*tail.events), (Ids{"B1", "B2", "B3"}));
}
