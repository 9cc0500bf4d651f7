// The web viewer for benchmarks.
//   bench_view serve EVENTS PORT         serves EVENTS on PORT until killed
//   bench_view streams EVENTS CLIENTS N  serves EVENTS in this process with
//     CLIENTS event streams open, appends an event N times, and prints how
//     long each append took to reach the slowest stream as a "changed" notice
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "view/server.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
  return fd;
}

/// Reads from `fd` until `text` holds `what`; false after 10 seconds.
bool wait_for(int fd, std::string& text, std::string_view what) {
  const auto end = steady_clock::now() + 10s;
  while (text.find(what) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

int streams(const fs::path& events, int clients, int rounds) {
  auto started = view::start({events, 30min, 0, false});
  if (!started || !*started) return 1;
  const std::shared_ptr<view::Shared> shared = (*started)->shared;
  std::vector<int> fds;
  std::vector<std::string> seen(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    int fd = connect_to(shared->port);
    std::string request = fmt::format("GET /api/stream?key={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                      shared->key, shared->port);
    if (::send(fd, request.data(), request.size(), 0) < 0) return 1;
    if (!wait_for(fd, seen[static_cast<std::size_t>(i)], "retry: 2000\n\n")) return 1;
    fds.push_back(fd);
  }
  const fs::path log = events / "bench-streams.jsonl";
  std::vector<double> slowest;
  for (int r = 0; r < rounds; ++r) {
    // Between polls, at a random phase of the poller's 250 ms.
    std::this_thread::sleep_for(milliseconds(300 + std::rand() % 250));
    for (std::string& s : seen) s.clear();
    const auto appended = steady_clock::now();
    std::ofstream(log, std::ios::app)
        << fmt::format(R"({{"v":1,"id":"01KB{:022}","ts":"2026-01-31T00:00:00.000Z","type":"status",)"
                       R"("node":"claude-code:bench","data":{{"state":"working"}}}})",
                       r)
        << "\n";
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!wait_for(fds[i], seen[i], "event: changed\n")) return 1;
    slowest.push_back(duration<double, std::milli>(steady_clock::now() - appended).count());
  }
  std::sort(slowest.begin(), slowest.end());
  std::printf("%d streams, %d appends: every stream notified within median %.1f ms, worst %.1f ms\n",
              clients, rounds, slowest[slowest.size() / 2], slowest.back());
  fs::remove(log);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) {
    auto served = view::run({argv[2], 30min, static_cast<std::uint16_t>(std::atoi(argv[3])), false});
    std::fprintf(stderr, "%s\n", served ? "" : served.error().c_str());
    return 1;
  }
  if (mode == "streams" && argc == 5) return streams(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: bench_view serve EVENTS PORT | streams EVENTS CLIENTS ROUNDS\n");
  return 2;
}
