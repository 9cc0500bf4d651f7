// The incremental reader's costs: a poll that finds nothing new over many idle
// logs, and new events merged into a long list.
//   cmake --build build --target bench_tail && build/bench_tail
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/tail.hpp"
#include "core/timed.hpp"

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

std::string line(int i, const std::string& ts) {
  return fmt::format(R"({{"v":1,"id":"01J{:023d}","ts":"{}","type":"status","node":"claude-code:s{}","data":{{"state":"working"}}}})",
                     i, ts, i % 1000);
}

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

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / fmt::format("kestrune-bench-tail-{}", getpid());
  fs::create_directories(dir);
  for (int i = 0; i < 1000; ++i)
    std::ofstream(dir / fmt::format("claude-code-s{}.jsonl", i)) << line(i, "2026-01-01T00:00:00.000Z") << "\n";
  view::tail::Tail tail(dir);
  if (!tail.poll()) return 1;
  double idle = best_of(20, [&] { (void)tail.poll(); });
  fmt::print("idle poll over 1,000 logs: {:.0f} µs\n", idle * 1e6);

  // A list of 1,000,000 events a millisecond apart, then 100 new ones in one
  // log whose times fall among the last 100 of the list, so they merge in.
  auto list = std::make_shared<std::vector<timeline::Timed>>();
  list->reserve(1'000'100);
  auto base = clock::parse("2026-01-01T00:00:00.000Z").value();
  for (int i = 0; i < 1'000'000; ++i) {
    event::Envelope e;
    e.id = fmt::format("01J{:023d}", i);
    e.type = "status";
    list->push_back({std::make_shared<const event::Envelope>(std::move(e)),
                     base + std::chrono::milliseconds(i)});
  }
  tail.events = list;
  list.reset();
  {
    std::ofstream out(dir / "claude-code-s0.jsonl", std::ios::app);
    for (int i = 0; i < 100; ++i)
      out << line(2'000'000 + i, fmt::format("2026-01-01T00:16:39.{:03d}Z", 900 + i)) << "\n";
  }
  // The baseline: the same list with the same 100 events sorted whole.
  std::vector<timeline::Timed> whole = *tail.events;
  auto t0 = std::chrono::steady_clock::now();
  if (!tail.poll()) return 1;
  double add = Seconds(std::chrono::steady_clock::now() - t0).count();
  const std::string first_new = fmt::format("01J{:023d}", 2'000'000);
  for (const auto& t : *tail.events)
    if (t.event->id >= first_new) whole.push_back(t);
  auto t1 = std::chrono::steady_clock::now();
  timeline::sort(whole);
  double resort = Seconds(std::chrono::steady_clock::now() - t1).count();
  fmt::print("100 new events into a list of 1,000,000: poll {:.2f} ms, whole re-sort {:.2f} ms (list now {})\n",
             add * 1e3, resort * 1e3, tail.events->size());
  fs::remove_all(dir);
  for (std::size_t i = 0; i < whole.size(); ++i)
    if (whole[i].event != (*tail.events)[i].event) {
      fmt::print(stderr, "the merged list differs from the sorted one at {}\n", i);
      return 1;
    }
  return 0;
}
