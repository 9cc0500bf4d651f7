/*
 * Builds timed events from envelopes and orders them by parsed time, then by id bytes, then by log
 * name and offset; sort merges runs already in order.
 */
#include "core/timed.hpp"

namespace timeline {

Timed Timed::make(event::Envelope e, Source source) {
  // A "ts" that doesn't parse gets the default Time, and the event sorts as if stamped then.
  clock::Time time = clock::parse(e.ts).value_or(clock::Time{});
  return Timed{std::make_shared<const event::Envelope>(std::move(e)), time, std::move(source)};
}

int compare(const Source& a, const Source& b) {
  // Equal pointers skip the byte comparison; a null log compares as empty, before any named log.
  if (a.log != b.log) {
    const std::string_view x = a.log ? std::string_view(*a.log) : std::string_view();
    const std::string_view y = b.log ? std::string_view(*b.log) : std::string_view();
    if (const int c = x.compare(y)) return c;
  }
  return a.at < b.at ? -1 : a.at > b.at ? 1 : 0;
}

bool earlier(const Timed& a, const Timed& b) {
  if (a.time != b.time) return a.time < b.time;
  // std::string compares as unsigned bytes, a prefix first.
  if (const int c = a.event->id.compare(b.event->id)) return c < 0;
  return compare(a.source, b.source) < 0;
}

void sort(std::vector<Timed>& list) {
  auto first = list.begin();
  // Stepping past a leading keyframe keeps the sort from moving it; an empty list sorts nothing.
  if (first != list.end() && (*first).event->type == "keyframe") ++first;
  sort_runs(first, list.end(), earlier);
}

}  // namespace timeline
