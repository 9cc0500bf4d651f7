// Events with their parsed times, and the one order of events that the
// reducer, the views and the sharing client work in: by time, then by id,
// then by where they were read.
//
// The names are the timeline's (timeline::), where every caller knows them,
// but the incremental reader and the desktop app reader hold events this way
// too and sit below the graph: so they live in core, beside the event record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/event.hpp"

namespace timeline {

/// Where an event was read: the name of its log, shared by the events read
/// from it, and the place of its line there (the offset of its first byte).
/// Events read from no log have no name, which sorts as an empty one.
struct Source {
  std::shared_ptr<const std::string> log;
  std::uint64_t at = 0;
};

/// One event, shared between every list that holds it, with its time.
struct Timed {
  std::shared_ptr<const event::Envelope> event;
  clock::Time time;  // the parsed "ts"; 1970-01-01 when it is not a time
  Source source;

  /// Shares `e` and parses its time.
  static Timed make(event::Envelope e, Source source = {});
};

/// Compares two sources by the bytes of their logs' names, then by place:
/// below zero when `a` comes first, zero when they are the same.
int compare(const Source& a, const Source& b);

/// Whether `a` sorts before `b`: by time, then by id compared as bytes; events
/// of the same time and id (a copied log holds them) by their sources, so
/// that every reader of the same logs folds them in one order.
bool earlier(const Timed& a, const Timed& b);

/// Orders `list` in place: a leading "keyframe" event stays first, the rest
/// is sorted stably as `earlier` says.
void sort(std::vector<Timed>& list);

/// Sorts [first, last) stably by `less`, as std::stable_sort does, in a pass
/// for every doubling of the runs already in order rather than of the items:
/// events come mostly in order (each log's lines by time), so a list of a
/// few hundred logs' events sorts in a handful of passes, and a sorted list
/// in one.
template <typename It, typename Less>
void sort_runs(It first, It last, Less less) {
  const auto n = static_cast<std::size_t>(last - first);
  // Where each maximal run in order starts, then the end.
  std::vector<std::size_t> bounds{0};
  for (std::size_t i = 1; i < n; ++i)
    if (less(first[i], first[i - 1])) bounds.push_back(i);
  bounds.push_back(n);
  if (bounds.size() <= 2) return;
  using T = typename std::iterator_traits<It>::value_type;
  std::vector<T> from(std::make_move_iterator(first), std::make_move_iterator(last));
  std::vector<T> to(n);
  while (bounds.size() > 2) {
    // Neighbours are merged, and std::merge takes from the earlier run first
    // among equals: the sort stays stable.
    std::vector<std::size_t> next{0};
    for (std::size_t r = 0; r + 1 < bounds.size(); r += 2) {
      const std::size_t end = r + 2 < bounds.size() ? bounds[r + 2] : bounds[r + 1];
      auto at = [&](std::size_t i) {
        return std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(i));
      };
      std::merge(at(bounds[r]), at(bounds[r + 1]), at(bounds[r + 1]), at(end),
                 to.begin() + static_cast<std::ptrdiff_t>(bounds[r]), less);
      next.push_back(end);
    }
    from.swap(to);
    bounds = std::move(next);
  }
  std::move(from.begin(), from.end(), first);
}

}  // namespace timeline
