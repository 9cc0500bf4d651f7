/*
 * Tests how Timed turns an event's timestamp into a time, falling back to the epoch when it cannot
 * parse it. Also tests how timeline::sort orders by time, then by id bytes, keeping equal keys in
 * place and a leading keyframe first. sort_runs is checked against std::stable_sort on random
 * lists built from ordered runs.
 */
#include "core/timed.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/events.hpp"

namespace {

// Wraps a test envelope on node codex:s with an empty JSON payload.
timeline::Timed timed(std::string id, std::string ts, std::string type = "status") {
  return timeline::Timed::make(
      testsupport::envelope(std::move(id), std::move(ts), std::move(type), "codex:s", json::Value()));
}

// Sorts a copy and returns the ids in order, adding "@node" when the node is not codex:s so that
// equal ids can be told apart.
std::vector<std::string> order(std::vector<timeline::Timed> list) {
  timeline::sort(list);
  std::vector<std::string> ids;
  for (const auto& t : list) ids.push_back(t.event->id + (t.event->node == "codex:s" ? "" : "@" + t.event->node));
  return ids;
}

TEST(Timed, ParsesTimeAndFallsBackToTheEpoch) {
  auto t = timed("A", "2024-05-01T12:00:00.123456789Z");
  EXPECT_EQ(clock::format(t.time), "2024-05-01T12:00:00.123Z");
  // The parsed time keeps all nine digits of nanoseconds, even though format prints only
  // milliseconds.
  EXPECT_EQ(t.time, *clock::parse("2024-05-01T12:00:00.123456789Z"));
  EXPECT_EQ(t.event->id, "A");
  EXPECT_EQ(timed("B", "yesterday").time, clock::Time{});
  // A time with an explicit offset instead of Z is not parsed, and falls back to the epoch.
  EXPECT_EQ(timed("C", "2024-05-01T12:00:00+02:00").time, clock::Time{});
}

TEST(Timeline, SortOrdersByTimeThenIdBytes) {
  struct Case {
    const char* name;
    std::vector<timeline::Timed> list;
    std::vector<std::string> want;
  };
  // Copies the envelope with a different node and wraps it anew. This gives equal time and id but
  // distinct events.
  auto with_node = [](timeline::Timed t, const char* node) {
    auto e = *t.event;
    e.node = node;
    return timeline::Timed::make(std::move(e));
  };
  // Ids compare as unsigned bytes, so B (0x42) comes before a, ab and b, and é (0xC3...) comes
  // last. Compared as signed chars, é would come first. Only a keyframe at the front is pinned in
  // place.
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

TEST(Timeline, SortRunsSortsAsStableSortDoes) {
  // Lists made of runs in order (like logs read one after another), with
  // many equal keys, so that a merge taking the later run first among equals
  // would show.
  std::mt19937 random(7);
  // A fixed seed of 7 makes the 200 rounds the same on every run.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<int, int>> items;  // (key, original place)
    // Up to 8 runs, each up to 11 items long, whose keys never decrease within a run. The second
    // field records each item's original place, so any loss of stability shows in the comparison.
    const int runs = static_cast<int>(random() % 9);
    for (int r = 0; r < runs; ++r) {
      int key = static_cast<int>(random() % 5);
      for (int k = static_cast<int>(random() % 12); k > 0; --k) {
        items.push_back({key, static_cast<int>(items.size())});
        key += static_cast<int>(random() % 3);
      }
    }
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    auto want = items;
    std::stable_sort(want.begin(), want.end(), by_key);
    // Also with a fixed head left where it stands.
    auto got = items;
    timeline::sort_runs(got.begin(), got.end(), by_key);
    ASSERT_EQ(got, want) << "round " << round;
    // The second check leaves the first item out of the range sorted, and it must stay where it
    // was.
    if (items.empty()) continue;
    auto tail_want = items;
    std::stable_sort(tail_want.begin() + 1, tail_want.end(), by_key);
    auto tail = items;
    timeline::sort_runs(tail.begin() + 1, tail.end(), by_key);
    ASSERT_EQ(tail, tail_want) << "round " << round;
  }
}

}  // namespace
