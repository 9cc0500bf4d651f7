// What a reader of an uploaded log sees: the graph folded from the keyframe
// at the log's head and every event line after it, in (time, id) order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "graph/keyframe.hpp"
#include "graph/reducer.hpp"
#include "graph/timeline.hpp"
#include "support.hpp"

namespace testsupport {

/// The folded graph of `text`, one node's JSON a line ("bad keyframe" when
/// the keyframe at its head can't be read). Where keyframe groups follow each
/// other at the head (a restart group, then the same state plain), the last
/// one is the start.
inline std::string fold_text(const std::string& text) {
  std::vector<event::Envelope> head;
  std::vector<timeline::Timed> rest;
  for (const std::string& l : lines_of(text)) {
    auto e = event::Envelope::from_json(l);
    if (!e) continue;
    if (e->type == "keyframe") {
      if (!rest.empty()) continue;
      if (e->id.ends_with("~000000")) head.clear();
      head.push_back(std::move(*e));
      continue;
    }
    rest.push_back(timeline::Timed::make(std::move(*e)));
  }
  std::optional<reducer::Reducer> state;
  if (!head.empty() && !keyframe::merge_keyframe(head, &state)) return "bad keyframe";
  keyframe::Replay replay(state ? std::move(*state) : reducer::Reducer{});
  timeline::sort(rest);
  for (const auto& t : rest) replay.apply(*t.event);
  std::string out;
  for (const auto& [id, node] : std::move(replay.state)
                                    .finish(*clock::parse("2025-07-01T00:00:00Z"),
                                            std::chrono::minutes(30))
                                    .nodes) {
    node.to_json(out);
    out += '\n';
  }
  return out;
}

}  // namespace testsupport
