#include "core/timed.hpp"

namespace timeline {

Timed Timed::make(event::Envelope e) {
  clock::Time time = clock::parse(e.ts).value_or(clock::Time{});
  return Timed{std::make_shared<const event::Envelope>(std::move(e)), time};
}

bool earlier(const Timed& a, const Timed& b) {
  if (a.time != b.time) return a.time < b.time;
  // std::string compares as unsigned bytes, a prefix first.
  return a.event->id < b.event->id;
}

void sort(std::vector<Timed>& list) {
  auto first = list.begin();
  if (first != list.end() && (*first).event->type == "keyframe") ++first;
  sort_runs(first, list.end(), earlier);
}

}  // namespace timeline
