// The cost of the web viewer's graph document, which it builds again on
// every change of the logs: 100,000 events spread over 100 sessions, and the
// same number in one session whose timeline then holds every event.
//   cmake --build build --target bench_graph_doc && build/bench_graph_doc [EVENTS]
//   (EVENTS, default 100,000, in 100 sessions and in one)
// With --fold or --document it does one thing once, for
// bench/graph/graph_doc.sh to time as a whole process: --fold folds the
// events; --document builds the live document of the first session (which
// folds them too).
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "graph/timeline.hpp"

using Seconds = std::chrono::duration<double>;

namespace {

const clock::Time base = *clock::parse("2026-01-01T00:00:00Z");

struct Maker {
  std::vector<timeline::Timed> list;
  void add(long ms, const std::string& type, const std::string& node, const std::string& data) {
    event::Envelope e;
    e.id = fmt::format("01J{:023d}", list.size());
    e.ts = clock::format(base + std::chrono::milliseconds(ms));
    e.type = type;
    e.node = node;
    e.data = *json::parse(data);
    list.push_back(timeline::Timed::make(std::move(e)));
  }
};

/// `sessions` Claude Code sessions of `total` events in all, interleaved in
/// time: each turn starts work, runs tools, works through one of 20 tasks,
/// spawns an agent that reads and finishes, every tenth turn sends a
/// message, and ends idle.
std::vector<timeline::Timed> make(int sessions, int total) {
  Maker m;
  for (int s = 0; s < sessions; ++s)
    m.add(s, "session.started", fmt::format("claude-code:s{}", s),
          fmt::format(R"({{"cwd":"/w/p{}","source":"startup"}})", s));
  long ms = sessions;
  for (int turn = 0; static_cast<int>(m.list.size()) < total; ++turn) {
    for (int s = 0; s < sessions && static_cast<int>(m.list.size()) < total; ++s) {
      std::string node = fmt::format("claude-code:s{}", s);
      std::string agent = fmt::format("{}/a{}", node, turn);
      std::string call = fmt::format("c{}", turn);
      m.add(++ms, "status", node,
            fmt::format(R"({{"state":"working","title":"Turn {}"}})", turn % 3));
      m.add(++ms, "activity", node, R"({"tool":"Bash","label":"make test"})");
      m.add(++ms, "task.upserted", node,
            fmt::format(R"({{"id":"t{}","text":"Step {}","status":"in_progress"}})", turn % 20,
                        turn));
      m.add(++ms, "spawn.requested", node,
            fmt::format(R"({{"call_id":"{}","agent_type":"Explore","purpose":"look"}})", call));
      m.add(++ms, "agent.spawned", agent,
            fmt::format(R"({{"agent_type":"Explore","purpose":"look","call_id":"{}"}})", call));
      m.add(++ms, "activity", agent, R"({"tool":"Read"})");
      m.add(++ms, "agent.finished", agent, R"({"summary":"found it"})");
      m.add(++ms, "spawn.returned", node,
            fmt::format(R"({{"call_id":"{}","child":"{}"}})", call, agent));
      if (turn % 10 == 0)
        m.add(++ms, "message.sent", node,
              fmt::format(R"({{"message_id":"m{}-{}","to":"claude-code:s{}","summary":"hi"}})",
                          turn, s, (s + 1) % sessions));
      m.add(++ms, "task.upserted", node,
            fmt::format(R"({{"id":"t{}","status":"completed"}})", turn % 20));
      m.add(++ms, "status", node, R"({"state":"idle"})");
    }
  }
  m.list.resize(static_cast<std::size_t>(total));
  return m.list;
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

void run(int sessions, int total) {
  std::vector<timeline::Timed> events = make(sessions, total);
  auto now = events.back().time + std::chrono::seconds(1);
  auto stale = std::chrono::minutes(30);
  std::size_t size = 0;
  double fold = best_of(5, [&] { (void)timeline::graph_of(events, now, stale); });
  double live = best_of(5, [&] {
    size = timeline::graph_with(events, {}, std::string("claude-code:s0"), now, stale, {})->size();
  });
  std::string middle = events[events.size() / 2].event->id;
  double earlier = best_of(5, [&] {
    (void)timeline::graph_with(events, middle, std::string("claude-code:s0"), now, stale, {});
  });
  reducer::Graph graph = timeline::graph_of(events, now, stale);
  auto tree = timeline::subtree(graph.nodes, "claude-code:s0");
  double steps = best_of(5, [&] { (void)timeline::stops(events, tree, graph, now, stale); });
  double heartbeat = best_of(5, [&] { (void)timeline::summaries(events, now, stale, 100); });
  fmt::print("{} events in {} session(s), one shown:\n  fold alone {:.1f} ms\n"
             "  live document {:.1f} ms ({} KB)\n  document at the middle event {:.1f} ms\n"
             "  timeline steps alone {:.1f} ms\n  heartbeat summaries {:.1f} ms\n",
             total, sessions, fold * 1e3, live * 1e3, size / 1024, earlier * 1e3, steps * 1e3,
             heartbeat * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 && argv[1][0] == '-' ? argv[1] : "";
  if (!mode.empty()) --argc, ++argv;
  int total = argc > 1 ? std::atoi(argv[1]) : 100'000;
  int sessions = argc > 2 ? std::atoi(argv[2]) : 100;
  if ((mode != "" && mode != "--fold" && mode != "--document") || total < sessions ||
      sessions < 1) {
    fmt::print(stderr, "usage: bench_graph_doc [--fold | --document] [EVENTS [SESSIONS]]\n");
    return 2;
  }
  if (mode.empty()) {
    run(100, total);
    run(1, total);
    return 0;
  }
  std::vector<timeline::Timed> events = make(sessions, total);
  auto now = events.back().time + std::chrono::seconds(1);
  auto stale = std::chrono::minutes(30);
  if (mode == "--fold") return timeline::graph_of(events, now, stale).nodes.empty();
  auto doc = timeline::graph_with(events, {}, std::string("claude-code:s0"), now, stale, {});
  return doc && !doc->empty() ? 0 : 1;
}
