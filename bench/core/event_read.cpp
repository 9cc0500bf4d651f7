// Times reading every line of a file with event::Envelope::from_json and with
// json::parse. Build against the core library, e.g.
//   g++ -std=c++23 -O2 -Isrc bench/core/event_read.cpp build/libkestrune_core.a -o /tmp/event_read
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/json.hpp"

// Reads every line of the file named by the first argument, then times three readers over those
// lines: envelope reading alone, envelope reading followed by payload parsing, and plain JSON
// parsing. Each reader gets three rounds, and only the fastest is printed, as seconds, nanoseconds
// per line and MB/s.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream in(argv[1]);
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (std::string l; std::getline(in, l);) {
    // The +1 counts the newline that getline drops, so MB/s reflects the file's bytes.
    bytes += l.size() + 1;
    lines.push_back(std::move(l));
  }
  auto time = [&](const char* what, auto&& read) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      std::size_t ok = 0;
      for (const auto& l : lines) ok += read(l);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (ok != lines.size()) std::fprintf(stderr, "%s: %zu of %zu read\n", what, ok, lines.size());
      best = std::min(best, s);
    }
    std::printf("%-22s %8.3f s  %6.0f ns/line  %6.1f MB/s\n", what, best,
                best * 1e9 / lines.size(), bytes / best / 1e6);
  };
  time("Envelope::from_json", [](const std::string& l) {
    return event::Envelope::from_json(l).has_value();
  });
  time("from_json + parse", [](const std::string& l) {
    auto e = event::Envelope::from_json(l);
    if (!e) return false;
    auto p = event::Payload::parse(e->type, e->data);
    // A line counts as read only when its payload parses to a kind other than Payload::Unknown.
    return p.get<event::Payload::Unknown>() == nullptr;
  });
  time("json::parse", [](const std::string& l) { return json::parse(l).has_value(); });
}
