#include "graph/text_table.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using reducer::GrowingTextMap;
using reducer::GrowingTextSet;
using reducer::Node;
using reducer::NodeLookup;
using reducer::NodeMap;

TEST(TextHash, EveryByteOfATextCounts) {
  const reducer::TextHash hash;
  std::set<std::size_t> seen;
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string base(length, 'a');
    EXPECT_TRUE(seen.insert(hash(base)).second) << length;
    for (std::size_t i = 0; i < length; ++i) {
      std::string changed = base;
      changed[i] = 'b';
      EXPECT_TRUE(seen.insert(hash(changed)).second) << length << " " << i;
    }
  }
  // A string and a view of the same bytes hash alike.
  const std::string id = "claude-code:00000008-5f1bcb0f/a3";
  EXPECT_EQ(hash(id), hash(std::string_view(id)));
}

/// Ids that differ only in their last bytes, the way a session's agents do.
std::string agent_id(int i) { return fmt::format("claude-code:00000000-73cf256d/a{}", i); }

TEST(GrowingTextTable, EveryKeyIsFoundThroughGrowth) {
  GrowingTextMap<int> map;
  const GrowingTextMap<int>& read = map;  // lookups through the const side too
  for (int i = 0; i < 2000; ++i) {
    auto [it, added] = map.try_emplace(agent_id(i), i);
    ASSERT_TRUE(added) << i;
    EXPECT_EQ(it->second, i);
    // After each growth (and a few steps either side), every key so far.
    if ((i & (i + 1)) == 0 || (i & (i - 1)) == 0 || i % 97 == 0) {
      for (int k = 0; k <= i; ++k) {
        auto found = read.find(agent_id(k));
        ASSERT_NE(found, read.end()) << k << " after " << i;
        EXPECT_EQ(found->second, k);
      }
      EXPECT_EQ(read.find(agent_id(i + 1)), read.end());
      EXPECT_FALSE(read.contains(""));
    }
  }
  // A key given again keeps its first value; entries stay in the order added.
  auto [again, added] = map.try_emplace(agent_id(7), -1);
  EXPECT_FALSE(added);
  EXPECT_EQ(again->second, 7);
  EXPECT_EQ(map[agent_id(7)], 7);
  EXPECT_EQ(map.size(), 2000u);
  int expect = 0;
  for (const auto& [key, value] : map) EXPECT_EQ(value, expect++);
}

TEST(GrowingTextTable, KeysOfOneSlotAreAllFoundWhereTheProbeWraps) {
  // Keys whose hashes start in the last slot of a new table (its 16 slots
  // are placed by the hash's top four bits): the second and third go round
  // to the table's first slots, and a missing key of that slot is looked for
  // across them all.
  const reducer::TextHash hash;
  std::vector<std::string> last_slot;
  for (int i = 0; last_slot.size() < 4; ++i)
    if (hash(agent_id(i)) >> 60 == 15) last_slot.push_back(agent_id(i));
  GrowingTextSet set;
  for (std::size_t i = 0; i + 1 < last_slot.size(); ++i) EXPECT_TRUE(set.insert(last_slot[i]).second);
  for (std::size_t i = 0; i + 1 < last_slot.size(); ++i) {
    EXPECT_TRUE(set.contains(last_slot[i])) << last_slot[i];
    EXPECT_FALSE(set.insert(last_slot[i]).second) << last_slot[i];
  }
  EXPECT_FALSE(set.contains(last_slot.back()));
  EXPECT_EQ(set.size(), last_slot.size() - 1);
}

TEST(GrowingTextTable, TablesWithTheSameEntriesAreEqualInAnyOrder) {
  const GrowingTextMap<int> a{{"x", 1}, {"y", 2}, {"z", 3}};
  EXPECT_EQ(a, (GrowingTextMap<int>{{"z", 3}, {"x", 1}, {"y", 2}}));
  EXPECT_NE(a, (GrowingTextMap<int>{{"x", 1}, {"y", 2}, {"z", 4}}));
  EXPECT_NE(a, (GrowingTextMap<int>{{"x", 1}, {"y", 2}}));
  EXPECT_NE(a, (GrowingTextMap<int>{{"x", 1}, {"y", 2}, {"w", 3}}));
  // A repeated key keeps its first entry.
  EXPECT_EQ((GrowingTextSet{"a", "b", "a"}), (GrowingTextSet{"b", "a"}));
}

TEST(NodeLookup, FindsTheMapsOwnNodesAsItsOwnerKeepsItInStep) {
  NodeMap nodes;
  NodeLookup lookup;
  auto add = [&](const std::string& id) {
    auto it = nodes.try_emplace(id).first;
    it->second.id = id;
    lookup.added(it->first, it->second);
  };
  auto expect_all = [&](const NodeLookup& l, NodeMap& map, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(l.size(), map.size());
    for (auto& [id, node] : map) EXPECT_EQ(l.find(id), &node) << id;  // the node itself
    EXPECT_EQ(l.find("p:missing"), nullptr);
    EXPECT_EQ(l.find(""), nullptr);
  };
  for (int i = 0; i < 300; ++i) add(agent_id(i));
  expect_all(lookup, nodes, "added one by one");

  // A map made elsewhere (a copy) is indexed whole; the copy's own nodes are
  // found there, and the first map's are unchanged.
  NodeMap copy = nodes;
  NodeLookup copy_lookup;
  copy_lookup.rebuild(copy);
  expect_all(copy_lookup, copy, "rebuilt for a copy");
  expect_all(lookup, nodes, "the first map");

  // A lookup moves with its map; the one moved from is empty.
  NodeMap moved_nodes = std::move(nodes);
  NodeLookup moved = std::move(lookup);
  expect_all(moved, moved_nodes, "moved");
  EXPECT_EQ(lookup.size(), 0u);
  EXPECT_EQ(lookup.find(agent_id(0)), nullptr);

  // Rebuilding forgets what the map no longer holds.
  NodeMap fewer{{"p:one", Node{}}};
  moved.rebuild(fewer);
  expect_all(moved, fewer, "rebuilt for another map");
  EXPECT_EQ(moved.find(agent_id(0)), nullptr);
}

}  // namespace
