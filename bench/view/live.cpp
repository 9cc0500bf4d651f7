// The live view's costs on a data folder ($KESTRUNE_HOME):
//   bench_live frames   the view with older sessions shown, as `tail --all`
//                       runs it (plain frames on standard output)
//   bench_live redraw   the first frame, then one event appended: the bytes
//                       the next poll reads and the time of that redraw
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "view/live.hpp"

namespace {

using Seconds = std::chrono::duration<double>;

// Bytes this process has read so far, by its own account.
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto data = paths::data_dir();
  if (argc != 2 || !data) {
    std::fputs("usage: KESTRUNE_HOME=DIR bench_live frames|redraw\n", stderr);
    return 2;
  }
  const std::filesystem::path events = paths::events_dir(*data);
  live::Options options{.all = true};
  if (std::string(argv[1]) == "frames") {
    auto shown = live::run(events, options);
    return shown ? 0 : 1;
  }

  live::Feed tail(events);
  auto t0 = std::chrono::steady_clock::now();
  const long long before = bytes_read();
  if (!tail.poll()) return 1;
  const long long first_read = bytes_read() - before;
  const double first_poll = Seconds(std::chrono::steady_clock::now() - t0).count();
  auto frame = live::frame(tail.graph(clock::now(), options.stale), tail.size(), options, true,
                           false, clock::now());
  const double first = Seconds(std::chrono::steady_clock::now() - t0).count();

  // One status event appended to the first log, as a hook writes it.
  std::filesystem::path log;
  for (const auto& entry : std::filesystem::directory_iterator(events))
    if (log.empty() || entry.path() < log) log = entry.path();
  const std::string line = fmt::format(
      R"({{"v":1,"id":"01KZZZZZZZZZZZZZZZZZZZZZZZ","ts":"{}","type":"status","node":"claude-code:bench","data":{{"state":"working"}}}})",
      clock::format(clock::now()));
  std::ofstream(log, std::ios::app) << line << "\n";

  // Reading /proc/self/io counts too: what one reading of it adds is taken off.
  const long long probe = bytes_read();
  const long long own = bytes_read() - probe;
  t0 = std::chrono::steady_clock::now();
  const long long mark = bytes_read();
  auto polled = tail.poll();
  const long long read = bytes_read() - mark - own;
  frame = live::frame(tail.graph(clock::now(), options.stale), tail.size(), options, true, false,
                      clock::now());
  const double redraw = Seconds(std::chrono::steady_clock::now() - t0).count();
  fmt::print("events: {}, logs read at first: {} bytes; first poll {:.1f} ms, with the frame {:.1f} ms\n",
             tail.size(), first_read, first_poll * 1e3, first * 1e3);
  fmt::print("after one new event of {} bytes: the poll read {} bytes ({}); redraw {:.1f} ms\n",
             line.size() + 1, read, polled && *polled ? "new events" : "nothing new",
             redraw * 1e3);
  return 0;
}
