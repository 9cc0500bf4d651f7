/*
 * Checks how timeline::Timed::make reads an envelope's timestamp and how timeline::sort orders a
 * list. Each case is built with timed, sorted by order and compared as a whole list of ids, so a
 * failure shows the full order at once.
 */
#include "timeline.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every event gets node "codex:s" and, unless given, type "status", so order prints bare ids and
// only events changed by with_node carry an "@node" suffix.
timeline::Timed timed(std::string id, std::string ts, std::string type = "status") {
  event::Envelope e;
  e.id = std::move(id);
  e.ts = std::move(ts);
  e.type = std::move(type);
  e.node = "codex:s";
  return timeline::Timed::make(std::move(e));
}

std::vector<std::string> order(std::vector<timeline::Timed> list) {
  timeline::sort(list);
  std::vector<std::string> ids;
  for (const auto& t : list) ids.push_back(t.event->id + (t.event->node == "codex:s" ? "" : "@" + t.event->node));
  return ids;
}

// Formatting shows milliseconds while the stored time keeps all nine digits, since it equals the
// full parse; "yesterday" and a +02:00 offset both give the default clock::Time{}.
TEST(Timed, ParsesTimeAndFallsBackToTheEpoch) {
  auto t = timed("A", "2024-05-01T12:00:00.123456789Z");
  EXPECT_EQ(clock::format(t.time), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(t.time, *clock::parse("2024-05-01T12:00:00.123456789Z"));
  EXPECT_EQ(t.event->id, "A");
  EXPECT_EQ(timed("B", "yesterday").time, clock::Time{});
  EXPECT_EQ(timed("C", "2024-05-01T12:00:00+02:00").time, clock::Time{});
}

TEST(Timeline, SortOrdersByTimeThenIdBytes) {
  struct Case {
    const char* name;
    std::vector<timeline::Timed> list;
    std::vector<std::string> want;
  };
  auto with_node = [](timeline::Timed t, const char* node) {
    auto e = *t.event;
    e.node = node;
    return timeline::Timed::make(std::move(e));
  };
  // An unreadable time is the default Time, so it sorts before every real one. Equal times compare
  // ids as unsigned bytes: "B" (0x42) before "a", a prefix before its extensions, and the 0xC3
  // lead byte last. Equal time and id keep input order. A keyframe keeps first place only when it
  // leads the list: "K" at 12:00:09 stays ahead of the epoch-timed "A".
  const Case cases[] = {
      {"by time", {timed("A", "2024-05-01T12:00:02Z"), timed("B", "2024-05-01T12:00:01Z"),
                   timed("C", "2024-05-01T12:00:01.5Z")},
       {"B", "C", "A"}},
      {"nanoseconds count", {timed("A", "2024-05-01T12:00:00.000000002Z"),
                             timed("B", "2024-05-01T12:00:00.000000001Z")},
       {"B", "A"}},
      {"unreadable time first", {timed("A", "2024-05-01T12:00:00Z"), timed("B", "garbage")},
       {"B", "A"}},
      {"ties by id, prefix first, bytes unsigned",
       {timed("b", "2024-05-01T12:00:00Z"), timed("\xC3\xA9", "2024-05-01T12:00:00Z"),
        timed("ab", "2024-05-01T12:00:00Z"), timed("a", "2024-05-01T12:00:00Z"),
        timed("B", "2024-05-01T12:00:00Z")},
       {"B", "a", "ab", "b", "\xC3\xA9"}},
      {"equal time and id keep their order",
       {with_node(timed("A", "2024-05-01T12:00:00Z"), "n2"), with_node(timed("A", "2024-05-01T12:00:00Z"), "n1"),
        with_node(timed("A", "2024-05-01T12:00:00Z"), "n3")},
       {"A@n2", "A@n1", "A@n3"}},
      {"leading keyframe stays first",
       {timed("K", "2024-05-01T12:00:09Z", "keyframe"), timed("B", "2024-05-01T12:00:01Z"),
        timed("A", "garbage")},
       {"K", "A", "B"}},
      {"a keyframe elsewhere is sorted like any event",
       {timed("B", "2024-05-01T12:00:05Z"), timed("K", "2024-05-01T12:00:01Z", "keyframe"),
        timed("K2", "2024-05-01T12:00:09Z", "keyframe")},
       {"K", "B", "K2"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.list), c.want) << c.name;
}

}  // namespace
