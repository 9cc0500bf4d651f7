// Events with their parsed times, and the one order of events that the
// reducer, the views and the sharing client work in.
#pragma once

#include <memory>
#include <vector>

#include "clock.hpp"
#include "event.hpp"

namespace timeline {

/// One event, shared between every list that holds it, with its time.
struct Timed {
  std::shared_ptr<const event::Envelope> event;
  clock::Time time;  // the parsed "ts"; 1970-01-01 when it is not a time

  /// Shares `e` and parses its time.
  static Timed make(event::Envelope e);
};

/// Whether `a` sorts before `b`: by time, then by id compared as bytes.
bool earlier(const Timed& a, const Timed& b);

/// Orders `list` in place: a leading "keyframe" event stays first, the rest
/// is sorted stably by time, then by id.
void sort(std::vector<Timed>& list);

}  // namespace timeline
