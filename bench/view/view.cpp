// The web viewer for benchmarks.
//   bench_view serve EVENTS PORT         serves EVENTS on PORT until killed
//   bench_view streams EVENTS CLIENTS N  serves EVENTS in this process with
//     CLIENTS event streams open, appends an event N times, and prints how
//     long each append took to reach the slowest stream as a "changed" notice
//   bench_view requests EVENTS KESTRUNE N  serves EVENTS in this process and,
//     N times in turn, times `KESTRUNE tree --all` (a whole process), a live
//     /api/graph with nothing changed, the first /api/graph after one appended
//     event, and a past step (a random event's); prints the medians and the
//     medians of each time over the tree's of its round
//   bench_view pages PORT KEY PID PAGES SECONDS RATE LOG  opens PAGES event
//     streams to the viewer on PORT, each asking /api/graph of a root of its
//     own at every change notice as the page does, while RATE events a second
//     are appended to LOG for SECONDS; prints the CPU time of process PID (the
//     viewer) over that time, as a share of one core
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "view/server_internal.hpp"

extern char** environ;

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

/// The body of GET `target` from the viewer on `port` with `key`; empty
/// when it fails.
std::string get(int port, const std::string& key, const std::string& target) {
  const int fd = connect_to(port);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Kestrune-Key: {}\r\nConnection: close\r\n\r\n",
                  target, port, key);
  if (::send(fd, request.data(), request.size(), 0) < 0) std::exit(1);
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t blank = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200") || blank == std::string::npos) return "";
  return reply.substr(blank + 4);
}

double since(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// Milliseconds that `argv` took as a whole process, its output dropped.
double run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return since(start);
}

void append_event(const fs::path& log, int n) {
  std::ofstream(log, std::ios::app)
      << fmt::format(R"({{"v":1,"id":"01KC{:022}","ts":"2026-01-31T12:00:00.000Z","type":"status",)"
                     R"("node":"claude-code:bench","data":{{"state":"working"}}}})",
                     n)
      << "\n";
}

int requests(const fs::path& events, const std::string& kestrune, int rounds) {
  auto started = view::start({events, 30min, 0, false});
  if (!started || !*started) return 1;
  const std::shared_ptr<view::Shared> shared = (*started)->shared;
  const int port = shared->port;
  const std::string& key = shared->key;
  const auto list = shared->events();
  std::mt19937 rng(7);
  const fs::path log = events / "bench-requests.jsonl";
  if (get(port, key, "/api/graph").empty()) return 1;
  std::vector<double> tree, same, appended, past, r_same, r_appended, r_past;
  for (int r = 0; r < rounds; ++r) {
    tree.push_back(run_process({kestrune, "tree", "--all"}));
    auto start = steady_clock::now();
    if (get(port, key, "/api/graph").empty()) return 1;
    same.push_back(since(start));

    const auto version = shared->version();
    append_event(log, r);
    while (shared->version() == version) std::this_thread::sleep_for(1ms);
    start = steady_clock::now();
    if (get(port, key, "/api/graph").empty()) return 1;
    appended.push_back(since(start));

    const std::string until = (*list)[rng() % list->size()].event->id;
    start = steady_clock::now();
    if (get(port, key, "/api/graph?until=" + until).empty()) return 1;
    past.push_back(since(start));
    r_same.push_back(same.back() / tree.back());
    r_appended.push_back(appended.back() / tree.back());
    r_past.push_back(past.back() / tree.back());
  }
  fs::remove(log);
  std::printf("tree --all (whole process): median %.1f ms\n", median(tree));
  std::printf("live /api/graph, nothing changed: median %.2f ms, %.3f of tree --all\n", median(same),
              median(r_same));
  std::printf("first /api/graph after one appended event: median %.2f ms, %.3f of tree --all\n",
              median(appended), median(r_appended));
  std::printf("past step (a random event): median %.2f ms, %.3f of tree --all\n", median(past),
              median(r_past));
  return 0;
}

/// The user and system time of process `pid` so far, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the line, the 12th and 13th after it.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int pages(int port, const std::string& key, int pid, int count, int seconds, int rate,
          const fs::path& log) {
  auto doc = json::parse(get(port, key, "/api/graph"));
  if (!doc || !doc->contains("roots")) return 1;
  std::vector<std::string> roots;
  for (const auto& root : (*doc)["roots"]) roots.push_back(root.get<std::string>());
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < count; ++i) {
    const std::string root = roots[static_cast<std::size_t>(i) % roots.size()];
    int fd = connect_to(port);
    std::string request = fmt::format("GET /api/stream?key={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", key, port);
    if (::send(fd, request.data(), request.size(), 0) < 0) return 1;
    readers.emplace_back([&, fd, root] {
      std::string seen;
      while (!done) {
        if (!wait_for(fd, seen, "event: changed\n")) continue;
        seen.clear();
        if (!get(port, key, "/api/graph?root=" + root).empty()) ++answered;
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(1s);
  const double before = cpu_seconds(pid);
  const auto start = steady_clock::now();
  for (int n = 0; n < seconds * rate; ++n) {
    append_event(log, 1'000'000 + n);
    std::this_thread::sleep_until(start + microseconds(1'000'000 / rate) * (n + 1));
  }
  const double used = cpu_seconds(pid) - before;
  const double wall = duration<double>(steady_clock::now() - start).count();
  done = true;
  for (std::thread& t : readers) t.join();
  fs::remove(log);
  std::printf("%d pages, %d events a second for %d s: the viewer used %.1f%% of one core (%d graphs answered)\n",
              count, rate, seconds, 100 * used / wall, answered.load());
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
  if (mode == "requests" && argc == 5) return requests(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "pages" && argc == 9)
    return pages(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                 std::atoi(argv[6]), std::atoi(argv[7]), argv[8]);
  std::fprintf(stderr,
               "usage: bench_view serve EVENTS PORT | streams EVENTS CLIENTS ROUNDS |\n"
               "  requests EVENTS KESTRUNE ROUNDS | pages PORT KEY PID PAGES SECONDS RATE LOG\n");
  return 2;
}
