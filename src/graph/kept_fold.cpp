/*
 * Keeps a running fold over a growing, time-ordered event list and builds graph documents from it.
 * KeptFold applies each batch to one live state and keeps copies every so many events, so a late
 * event or a past moment can be folded from a nearby copy. Documents borrows the event list,
 * indexes its events by node, and calls KeptFold::extend on each update. When extend refuses a
 * batch, it falls back to rewind or reset. It caches live and past answers by (until, root) and
 * builds the live documents of every recently asked root from one finished graph.
 */
#include "graph/kept_fold.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace timeline {

namespace {

// Whether `event` sorts before `place`.
bool before_place(const Timed& event, const Place& place) {
  // Events sort by time first, then by id compared as bytes, then by source.
  if (event.time != place.time) return event.time < place.time;
  if (const int c = event.event->id.compare(place.id)) return c < 0;
  // A place with no source sorts after every event of the same time and id, so such an event
  // always counts as before it.
  return !place.source || compare(event.source, *place.source) < 0;
}

// The state a fold of `events` starts from: a leading keyframe's, when it is
// a whole one that decodes (applying it changes nothing), else the empty one.
// The list of no events.
const std::vector<Timed> none;

// A leading keyframe that decodes whole already holds the state its events would give, so the fold
// starts from that state instead of the empty one.
reducer::Reducer start_of(std::span<const Timed> events) {
  if (!events.empty() && events.front().event->type == "keyframe")
    if (auto state = reducer::whole_keyframe_state(*events.front().event))
      return std::move(*state);
  return reducer::Reducer();
}

}  // namespace

Place place_of(const Timed& event) { return Place{event.time, event.event->id, event.source}; }

// ---- KeptFold --------------------------------------------------------------

KeptFold::KeptFold(std::size_t interval, std::size_t most, std::size_t reach)
    : interval_(interval), most_(most), reach_(std::max<std::size_t>(reach, 1)) {}

// Clearing the copies is required because they belong to the fold being dropped.
void KeptFold::reset(reducer::Reducer state, std::size_t count, std::optional<Place> last) {
  state_ = std::move(state);
  count_ = count;
  last_ = std::move(last);
  copies_.clear();
}

bool KeptFold::extend(std::span<const Timed> added) {
  if (added.empty()) return true;
  // A batch whose first event sorts before the last folded event is refused without applying
  // anything, so the caller can rewind and fold again.
  if (last_ && before_place(added.front(), *last_)) return false;
  const std::size_t end = count_ + added.size();
  for (const Timed& t : added) {
    // A copy is kept only at multiples of the interval, only where none was kept at that count,
    // and only within the first 1/reach of the events folded by the end of this batch. For
    // example, with interval 8192, reach 2, and 20000 events from zero, one copy is kept at 8192,
    // because 16384 exceeds 20000/2.
    if (interval_ != 0 && count_ != 0 && count_ % interval_ == 0 && count_ <= end / reach_ &&
        (copies_.empty() || copies_.back().first < count_)) {
      // When the copies are full, the interval doubles and the copies off the new multiples are
      // dropped. With most 1 and a copy at 8192, reaching 16384 sets the interval to 16384, drops
      // that copy and keeps a new one.
      if (most_ != 0 && copies_.size() >= most_) {
        interval_ *= 2;
        std::erase_if(copies_, [&](const auto& copy) { return copy.first % interval_ != 0; });
      }
      if (count_ % interval_ == 0) copies_.emplace_back(count_, state_);
    }
    // The copy is taken before the event at that count is applied, so a copy at count n is the
    // fold of exactly the first n events.
    state_.apply(*t.event);
    ++count_;
  }
  last_ = place_of(added.back());
  return true;
}

std::size_t KeptFold::rewind(std::size_t count) {
  std::erase_if(copies_, [&](const auto& copy) { return copy.first > count; });
  if (copies_.empty()) return 0;
  // Forgetting the last place lets the next extend take the events that follow without comparing
  // them to the old order.
  last_.reset();
  state_ = copies_.back().second;
  count_ = copies_.back().first;
  return count_;
}

std::optional<std::pair<std::size_t, const reducer::Reducer*>> KeptFold::before(
    std::size_t count) const {
  for (auto it = copies_.rbegin(); it != copies_.rend(); ++it)
    if (it->first <= count) return std::pair{it->first, &it->second};
  return std::nullopt;
}

// ---- Documents -------------------------------------------------------------

Documents::Documents(std::chrono::nanoseconds stale, std::size_t interval, std::size_t most)
    : stale_(stale),
      events_(&none),
      fold_(interval, most, copies_reach) {}

// The index is rebuilt whole whenever earlier places may have moved, because the positions it
// holds would no longer match the list.
void Documents::update(const std::vector<Timed>& events, std::size_t from) {
  events_ = &events;
  answers_.clear();
  ++updates_;
  const std::span<const Timed> list = *events_;
  from = std::min(from, list.size());
  const std::size_t folded = fold_.size();
  auto index_from = [&](std::size_t first) {
    for (std::size_t i = first; i < list.size(); ++i)
      index_[std::string_view(list[i].event->node)].push_back(i);
  };
  // The common case: events were only appended after everything folded, so only the new ones are
  // indexed.
  if (from >= folded && fold_.extend(list.subspan(folded))) {
    index_from(folded);
    return;
  }
  // A late event, or logs read again: from the latest state before it.
  // Places after it moved: the index is made again (its ids may be gone).
  index_.clear();
  index_from(0);
  // Copies are never kept at count 0, so a result of 0 means no copy fits and the fold restarts
  // from the list's head.
  const std::size_t at = fold_.rewind(from);
  if (at == 0) fold_.reset(start_of(list), 0, std::nullopt);
  // After a rewind or reset no last place is kept, so this extend always applies.
  fold_.extend(list.subspan(at));
}

bool Documents::Answer::holds(bool past, clock::Time now, const Overlays& asked) const {
  // A past answer depends only on the overlays. A live one also holds only from the time it was
  // made until its change time.
  return overlays == asked && (past || (as_of <= now && (!until || now < *until)));
}

const Documents::Answer& Documents::keep(Key key, Answer answer) {
  // Everything is dropped before inserting, so the returned reference stays valid until the next
  // keep.
  if (answers_.size() >= most_answers) answers_.clear();
  return answers_.insert_or_assign(std::move(key), std::move(answer)).first->second;
}

std::expected<std::string, NotFound> Documents::graph(const std::optional<std::string>& until,
                                                      const std::optional<std::string>& root,
                                                      clock::Time now,
                                                      const Overlays& overlays) {
  if (!until) {
    // Only live requests are recorded, with the update count, so lately() can rebuild their
    // documents after later changes.
    asked_[root] = updates_;
    if (asked_.size() > most_asked) {
      // The root asked longest ago goes.
      auto oldest = asked_.end();
      for (auto it = asked_.begin(); it != asked_.end(); ++it)
        if (it->first != root && (oldest == asked_.end() || it->second < oldest->second))
          oldest = it;
      asked_.erase(oldest);
    }
  }
  auto key = Key{until, root};
  if (auto kept = answers_.find(key);
      kept != answers_.end() && kept->second.holds(until.has_value(), now, overlays))
    return kept->second.body;

  if (!until) {
    // This root last, so that it is kept whatever the others' keeping drops.
    std::vector<std::optional<std::string>> roots = lately(now, overlays);
    std::erase(roots, root);
    roots.push_back(root);
    return make_live(roots, now, overlays).body;
  }
  ++made_;
  Answer answer{overlays, now, std::nullopt, std::string()};
  const std::span<const Timed> list = *events_;
  // The until event is found by a linear search over ids. Its position plus one is the number of
  // events its document covers.
  auto it = std::ranges::find_if(list, [&](const Timed& t) { return t.event->id == *until; });
  if (it == list.end())
    answer.body = std::unexpected(NotFound{fmt::format("no event {}", *until)});
  else
    answer.body = past(static_cast<std::size_t>(it - list.begin()) + 1, *until, root, overlays);
  return keep(std::move(key), std::move(answer)).body;
}

void Documents::prepare(clock::Time now, const Overlays& overlays) {
  const std::vector<std::optional<std::string>> roots = lately(now, overlays);
  if (!roots.empty()) make_live(roots, now, overlays);
}

std::vector<std::optional<std::string>> Documents::lately(clock::Time now,
                                                          const Overlays& overlays) {
  std::vector<std::optional<std::string>> roots;
  for (auto it = asked_.begin(); it != asked_.end();) {
    // Roots asked more than asked_changes updates ago are forgotten. For example, one asked at
    // update 2 is dropped at update 5, since 3 > 2.
    if (updates_ - it->second > asked_changes) {
      it = asked_.erase(it);
      continue;
    }
    auto kept = answers_.find(Key{std::nullopt, it->first});
    if (kept == answers_.end() || !kept->second.holds(false, now, overlays))
      roots.push_back(it->first);
    ++it;
  }
  return roots;
}

const Documents::Answer& Documents::make_live(std::span<const std::optional<std::string>> roots,
                                              clock::Time now, const Overlays& overlays) {
  ++finished_;
  const std::span<const Timed> list = *events_;
  std::vector<std::string> touched;
  // The ids of the cursor_chats overlays are passed to lend as the nodes touched.
  for (const auto& [id, chat] : overlays.cursor_chats) touched.push_back(id);
  const Answer* last = nullptr;
  fold_.state().lend(now, stale_, touched, [&](reducer::Graph& graph) {
    const std::optional<clock::Time> until = changes_at(graph, now, stale_);
    lay_overlays(graph, overlays);
    // The sessions JSON is made once and shared by the documents of every root.
    const std::string sessions = sessions_json(graph);
    for (const std::optional<std::string>& root : roots) {
      ++made_;
      last = &keep(Key{std::nullopt, root},
                   Answer{overlays, now, until,
                          tree_document(graph, list, list.size(), now, std::nullopt, root, stale_,
                                        overlays, sessions, &index_)});
    }
  });
  return *last;
}

std::string Documents::past(std::size_t count, const std::string& until,
                            const std::optional<std::string>& root, const Overlays& overlays) {
  const std::span<const Timed> list = *events_;
  // Callers pass count ≥ 1, so count - 1 indexes the until event, whose time is the document's
  // moment.
  const clock::Time as_of = list[count - 1].time;
  std::string out;
  // When the until event is the last one folded, the live state is finished as of its time instead
  // of folding a copy again.
  if (count == fold_.size()) {
    // The latest event: the live state, as of its time.
    std::vector<std::string> none;
    fold_.state().lend(as_of, stale_, none, [&](reducer::Graph& graph) {
      out = document(graph, list, count, as_of, until, root, stale_, overlays);
    });
    return out;
  }
  reducer::Reducer state;
  std::size_t from = 0;
  // A copy of the nearest kept state is taken, so the live fold and its copies stay as they are.
  if (auto kept = fold_.before(count)) {
    state = *kept->second;
    from = kept->first;
  } else {
    state = start_of(list);
  }
  for (std::size_t i = from; i < count; ++i) state.apply(*list[i].event);
  reducer::Graph graph = std::move(state).finish(as_of, stale_);
  return document(graph, list, count, as_of, until, root, stale_, overlays);
}

}  // namespace timeline
