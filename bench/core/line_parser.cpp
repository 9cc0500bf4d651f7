// event::LineParser on its own, as the fold reads lines (decoding, no trace):
// the fast paths as programs read (writer's-form reader, then read_plain)
// against the plain path as the baseline (the same parser with the
// writer's-form reader off), and the full reader alone for scale. Prints
// MB/s and lines/s for each, best of five rounds, and the ratio of the fast
// paths to the baseline. Lines a path refuses are counted on stderr.
//   cmake --build build --target bench_line_parser
//   python3 bench/make_logs.py /tmp/logs 500000 200
//   build/bench_line_parser /tmp/logs/events/*.jsonl
// (bench/make_lines.py OUT gives lines with traces and fractions, which the
// writer's-form reader hands on: a file of it shows the cost of that.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/event_read.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LINES_FILE...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    for (std::string l; std::getline(in, l);) {
      bytes += l.size() + 1;
      lines.push_back(std::move(l));
    }
  }
  if (lines.empty()) return 2;
  auto time = [&](const char* what, event::ReadOptions options) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      event::LineParser parser(options);
      std::size_t ok = 0;
      const auto t0 = std::chrono::steady_clock::now();
      for (const std::string& l : lines) ok += parser.read(l).has_value();
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (ok != lines.size()) std::fprintf(stderr, "%s: %zu of %zu read\n", what, ok, lines.size());
      best = std::min(best, s);
    }
    std::printf("%-28s %8.3f s  %8.1f MB/s  %10.0f lines/s\n", what, best, bytes / best / 1e6,
                lines.size() / best);
    return best;
  };
  std::printf("%zu lines, %.1f MB\n", lines.size(), bytes / 1e6);
  const double fast = time("fast paths (as programs)", {.keep_trace = false, .decode = true});
  const double plain = time("plain path (baseline)",
                            {.keep_trace = false, .decode = true, .form_first = false});
  time("full reader", {.keep_trace = false, .decode = true, .form_first = false,
                       .plain_first = false});
  std::printf("fast paths / plain path: %.2f times as fast\n", plain / fast);
}
