// Tables keyed by text for the fold's lookups: a fast hash of short texts,
// a table that is only ever added to (one hash and mostly one slot a
// lookup), and the index of a node map by id that the fold keeps beside it.
//
// The tables keep the reducer namespace, where the fold and its tests know
// them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/graph.hpp"

namespace reducer {

/// Hash and equality that let maps keyed by std::string be searched with a
/// string_view. The keys are node ids and the like, a few dozen bytes each:
/// they are hashed eight bytes at a time, which takes a fraction of the
/// general purpose string hash's work. Nothing walks these maps in hash
/// order.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    constexpr std::uint64_t k = 0x9e3779b97f4a7c15;
    auto mix = [&](std::uint64_t h, std::uint64_t w) {
      h = (h ^ w) * k;
      return h ^ (h >> 29);
    };
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t h = n * k;
    if (n < 8) {
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < n; ++i) w = w << 8 | static_cast<unsigned char>(p[i]);
      return mix(h, w);
    }
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      h = mix(h, w);
    }
    // The last eight bytes, which may overlap the words before them.
    std::memcpy(&w, p + n - 8, 8);
    return mix(h, w);
  }
};
/// Hashed maps and sets keyed by text, searchable with a string_view.
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

/// A table of entries keyed by text that is only ever added to: the entries
/// in the order they were added, and an open-addressed table of their
/// positions. A lookup is one hash and, mostly, one slot, where a node-based
/// hash map walks a bucket list through scattered allocations. An entry is a
/// key (a set) or a key and its value (a map); two tables are equal when they
/// hold the same entries, in whatever order. A map's key may be a
/// std::string_view when the caller keeps the texts alive.
template <typename Entry>
class GrowingTextTable;

/// The value type of a table's entries (void for a set's bare keys).
template <typename Entry>
struct MappedOf {
  using type = void;
};
template <typename K, typename V>
struct MappedOf<std::pair<K, V>> {
  using type = V;
};

template <typename Entry>
class GrowingTextTable {
 public:
  static constexpr bool is_set = std::is_same_v<Entry, std::string>;
  using value_type = Entry;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  GrowingTextTable() = default;
  /// The table of `entries`; a repeated key keeps its first entry.
  GrowingTextTable(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) add(key_of(e), [&] { return e; });
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// The entry of `key`, or end().
  iterator find(std::string_view key) { return begin() + position_of(key); }
  const_iterator find(std::string_view key) const { return begin() + position_of(key); }
  bool contains(std::string_view key) const { return find(key) != end(); }

  /// Adds `key` to a set: its entry, and whether it was not there.
  std::pair<iterator, bool> insert(std::string_view key)
    requires is_set
  {
    return add(key, [&] { return std::string(key); });
  }
  /// The entry of `key` in a map, added with `value` when there is none;
  /// whether it was added.
  template <typename V = typename MappedOf<Entry>::type>
  std::pair<iterator, bool> try_emplace(std::string_view key, V value = V{})
    requires(!is_set)
  {
    return add(key, [&] { return Entry(typename Entry::first_type(key), std::move(value)); });
  }
  /// The value of `key` in a map, added with its default when there is none.
  auto& operator[](std::string_view key)
    requires(!is_set)
  {
    return try_emplace(key).first->second;
  }

  bool operator==(const GrowingTextTable& other) const {
    if (size() != other.size()) return false;
    for (const Entry& e : entries_) {
      auto it = other.find(key_of(e));
      if (it == other.end() || *it != e) return false;
    }
    return true;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t entry = 0;  // position in entries_ plus one; 0: the slot is free
  };

  /// The position of the entry of `key` in entries_, or size() when none.
  std::ptrdiff_t position_of(std::string_view key) const {
    if (slots_.empty()) return static_cast<std::ptrdiff_t>(size());
    const std::size_t entry = slots_[slot_of(key, TextHash{}(key))].entry;
    return static_cast<std::ptrdiff_t>(entry == 0 ? size() : entry - 1);
  }

  static std::string_view key_of(const Entry& e) {
    if constexpr (is_set)
      return e;
    else
      return e.first;
  }

  /// The entry of `key`, made by `make` when there is none; whether it was.
  template <typename Make>
  std::pair<iterator, bool> add(std::string_view key, Make&& make) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = TextHash{}(key);
    const std::size_t at = slot_of(key, hash);
    if (slots_[at].entry != 0) return {begin() + (slots_[at].entry - 1), false};
    entries_.push_back(make());
    slots_[at] = Slot{hash, entries_.size()};
    return {end() - 1, true};
  }

  /// The slot of `key` (with hash `hash`), or the free slot where it would go.
  std::size_t slot_of(std::string_view key, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash >> shift_;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == 0 || (s.hash == hash && key_of(entries_[s.entry - 1]) == key)) return i;
    }
  }

  // The table doubles while at most half full. A slot's place is the top bits
  // of its hash, which the hash's last multiplication mixes from every byte;
  // its low bits miss the last bytes, where ids of one session differ.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t size = std::max<std::size_t>(16, 2 * old.size());
    slots_.assign(size, Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    for (const Slot& s : old) {
      if (s.entry == 0) continue;
      std::size_t i = s.hash >> shift_;
      while (slots_[i].entry != 0) i = (i + 1) & (size - 1);
      slots_[i] = s;
    }
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  unsigned shift_ = 0;
};
/// A growing map from text to `V`, and a growing set of texts.
template <typename V, typename Key = std::string>
using GrowingTextMap = GrowingTextTable<std::pair<Key, V>>;
using GrowingTextSet = GrowingTextTable<std::string>;

/// A hashed index of a node map's entries by id, kept beside the map for the
/// fold's per-event lookups. Its owner keeps it in step with the map: it
/// files each node it puts into the map (added), and indexes the whole map
/// afresh (rebuild) when it takes a map made elsewhere, a copy's included.
/// A lookup moves with its map, whose entries stay where they are.
class NodeLookup {
 public:
  NodeLookup() = default;
  // A copy would name the original's nodes: the owner rebuilds one instead.
  NodeLookup(const NodeLookup&) = delete;
  NodeLookup& operator=(const NodeLookup&) = delete;
  NodeLookup(NodeLookup&& other) noexcept : table_(std::exchange(other.table_, {})) {}
  NodeLookup& operator=(NodeLookup&& other) noexcept {
    table_ = std::exchange(other.table_, {});
    return *this;
  }

  /// The node `id`, or nullptr.
  Node* find(std::string_view id) const {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second;
  }
  /// Files a node just put into the map under `id` (the map's own key).
  void added(const std::string& id, Node& node) { table_.try_emplace(id, &node); }
  /// Indexes every node of `nodes` afresh, and nothing else.
  void rebuild(NodeMap& nodes);
  /// The number of nodes indexed: the map's size while they are in step.
  std::size_t size() const { return table_.size(); }

 private:
  // Keyed by views of the map's own keys, which stay put as long as their
  // nodes do.
  GrowingTextMap<Node*, std::string_view> table_;
};

}  // namespace reducer
