// The cost of keyframes for the state of a 100,000-event fold: writing the
// state's JSON, packing it, splitting it into keyframe events, joining the
// parts again, and reading the state back (unpacking, reading, checking and
// reindexing).
//   cmake --build build --target bench_keyframe && build/bench_keyframe [EVENTS]
// With --fold or --keyframe it does one thing once, for
// bench/graph/keyframe.sh to time as a whole process: --fold folds the
// events; --keyframe folds them, packs the state into keyframe events and
// joins and reads them back.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "graph/keyframe.hpp"
#include "graph/reducer.hpp"
#include "scenario.hpp"

using Seconds = std::chrono::duration<double>;

namespace {

template <typename F>
double best_of(int rounds, F&& f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void report(std::string_view what, double seconds) {
  fmt::print("{:<44} {:8.1f} ms\n", what, seconds * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 && argv[1][0] == '-' ? argv[1] : "";
  if (!mode.empty()) --argc, ++argv;
  if (mode != "" && mode != "--fold" && mode != "--keyframe") {
    fmt::print(stderr, "usage: bench_keyframe [--fold | --keyframe] [EVENTS]\n");
    return 2;
  }
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  std::vector<event::Envelope> events = scenario::random_log(1, n);
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    auto ta = reducer::event_time(a), tb = reducer::event_time(b);
    return ta != tb ? ta < tb : a.id < b.id;
  });
  keyframe::Replay replay;
  if (!mode.empty()) {
    for (const event::Envelope& e : events) replay.apply(e);
    if (mode == "--fold") return replay.state.nodes.empty();
    std::vector<event::Envelope> parts = replay.keyframe(events.back(), keyframe::part_size);
    std::optional<reducer::Reducer> back;
    if (!keyframe::merge_keyframe(parts, &back)) return 1;
    return back->nodes.size() == replay.state.nodes.size() ? 0 : 1;
  }
  double fold = best_of(1, [&] {
    for (const event::Envelope& e : events) replay.apply(e);
  });
  const reducer::Reducer& state = replay.state;
  std::size_t waits = 0, spawns = 0;
  for (const auto& [id, node] : state.nodes)
    waits += node.waits.size(), spawns += node.spawns.size();
  fmt::print("{} events: {} nodes, {} spawns, {} waits\n", n, state.nodes.size(), spawns, waits);
  report("folding the events (for scale)", fold);

  const int rounds = 5;
  std::string json;
  report("writing the state's JSON", best_of(rounds, [&] {
           json.clear();
           reducer::write_state(state, json);
         }));
  std::string packed;
  report("packing it (DEFLATE level 6, base64)",
         best_of(rounds, [&] { packed = keyframe::pack_state(json); }));
  fmt::print("  JSON {:.2f} MB, packed {:.2f} MB\n", json.size() / 1e6, packed.size() / 1e6);
  std::vector<event::Envelope> parts;
  report("Replay::keyframe (write, pack, split)",
         best_of(rounds, [&] { parts = replay.keyframe(events.back(), keyframe::part_size); }));
  fmt::print("  {} parts\n", parts.size());

  report("unpacking (base64, inflate)", best_of(rounds, [&] {
           if (!keyframe::unpack_state_within(packed, keyframe::state_limit)) std::abort();
         }));
  report("reading, checking, reindexing the JSON", best_of(rounds, [&] {
           if (!reducer::read_state(json)) std::abort();
         }));
  report("decode_state (all of reading back)", best_of(rounds, [&] {
           if (!reducer::decode_state(packed)) std::abort();
         }));
  std::optional<reducer::Reducer> joined;
  report("merge_keyframe of the parts (joins, decodes)", best_of(rounds, [&] {
           if (!keyframe::merge_keyframe(parts, &joined)) std::abort();
         }));
  std::string again;
  reducer::write_state(*joined, again);
  if (again != json) {
    fmt::print("the state read back differs\n");
    return 1;
  }
  return 0;
}
