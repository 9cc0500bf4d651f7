#include "graph/kept_fold.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace timeline {

namespace {

// Whether `event` sorts before `place`.
bool before_place(const Timed& event, const Place& place) {
  if (event.time != place.first) return event.time < place.first;
  return event.event->id < place.second;
}

// The state a fold of `events` starts from: a leading keyframe's, when it is
// a whole one that decodes (applying it changes nothing), else the empty one.
// The list of no events.
const std::vector<Timed> none;

reducer::Reducer start_of(std::span<const Timed> events) {
  if (!events.empty() && events.front().event->type == "keyframe")
    if (auto state = reducer::whole_keyframe_state(*events.front().event))
      return std::move(*state);
  return reducer::Reducer();
}

}  // namespace

Place place_of(const Timed& event) { return Place{event.time, event.event->id}; }

// ---- KeptFold --------------------------------------------------------------

KeptFold::KeptFold(std::size_t interval, std::size_t most, std::size_t reach)
    : interval_(interval), most_(most), reach_(std::max<std::size_t>(reach, 1)) {}

void KeptFold::reset(reducer::Reducer state, std::size_t count, std::optional<Place> last) {
  state_ = std::move(state);
  count_ = count;
  last_ = std::move(last);
  copies_.clear();
}

bool KeptFold::extend(std::span<const Timed> added) {
  if (added.empty()) return true;
  if (last_ && before_place(added.front(), *last_)) return false;
  const std::size_t end = count_ + added.size();
  for (const Timed& t : added) {
    if (interval_ != 0 && count_ != 0 && count_ % interval_ == 0 && count_ <= end / reach_ &&
        (copies_.empty() || copies_.back().first < count_)) {
      if (most_ != 0 && copies_.size() >= most_) {
        interval_ *= 2;
        std::erase_if(copies_, [&](const auto& copy) { return copy.first % interval_ != 0; });
      }
      if (count_ % interval_ == 0) copies_.emplace_back(count_, state_);
    }
    state_.apply(*t.event);
    ++count_;
  }
  last_ = place_of(added.back());
  return true;
}

std::size_t KeptFold::rewind(std::size_t count) {
  std::erase_if(copies_, [&](const auto& copy) { return copy.first > count; });
  if (copies_.empty()) return 0;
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

void Documents::update(const std::vector<Timed>& events, std::size_t from) {
  events_ = &events;
  answers_.clear();
  const std::span<const Timed> list = *events_;
  from = std::min(from, list.size());
  const std::size_t folded = fold_.size();
  auto index_from = [&](std::size_t first) {
    for (std::size_t i = first; i < list.size(); ++i)
      index_[std::string_view(list[i].event->node)].push_back(i);
  };
  if (from >= folded && fold_.extend(list.subspan(folded))) {
    index_from(folded);
    return;
  }
  // A late event, or logs read again: from the latest state before it.
  // Places after it moved: the index is made again (its ids may be gone).
  index_.clear();
  index_from(0);
  const std::size_t at = fold_.rewind(from);
  if (at == 0) fold_.reset(start_of(list), 0, std::nullopt);
  fold_.extend(list.subspan(at));
}

std::expected<std::string, NotFound> Documents::graph(const std::optional<std::string>& until,
                                                      const std::optional<std::string>& root,
                                                      clock::Time now,
                                                      const Overlays& overlays) {
  auto key = std::pair{until, root};
  if (auto kept = answers_.find(key); kept != answers_.end()) {
    const Answer& a = kept->second;
    const bool holds = a.overlays == overlays &&
                       (until || (a.as_of <= now && (!a.until || now < *a.until)));
    if (holds) return a.body;
  }

  ++made_;
  Answer answer{overlays, now, std::nullopt, std::string()};
  const std::span<const Timed> list = *events_;
  if (!until) {
    std::vector<std::string> touched;
    for (const auto& [id, chat] : overlays.cursor_chats) touched.push_back(id);
    fold_.state().lend(now, stale_, touched, [&](reducer::Graph& graph) {
      answer.until = changes_at(graph, now, stale_);
      answer.body =
          document(graph, list, list.size(), now, until, root, stale_, overlays, &index_);
    });
  } else {
    auto it = std::ranges::find_if(list, [&](const Timed& t) { return t.event->id == *until; });
    if (it == list.end())
      answer.body = std::unexpected(NotFound{fmt::format("no event {}", *until)});
    else
      answer.body = past(static_cast<std::size_t>(it - list.begin()) + 1, *until, root, overlays);
  }
  if (answers_.size() >= most_answers) answers_.clear();
  return answers_.insert_or_assign(std::move(key), std::move(answer)).first->second.body;
}

std::string Documents::past(std::size_t count, const std::string& until,
                            const std::optional<std::string>& root, const Overlays& overlays) {
  const std::span<const Timed> list = *events_;
  const clock::Time as_of = list[count - 1].time;
  std::string out;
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
