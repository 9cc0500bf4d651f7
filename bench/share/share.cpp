// The sharing loop's start and its idle cycles, against the fake site of the
// tests on loopback.
//   bench_share start DATA   start-up to the first accepted upload (a new
//                            share: fold, keyframe, trimmed text), then exit
//   bench_share idle DATA N  N cycles with nothing new: CPU time per cycle
//   bench_share idle-tree DATA N
//                            the same, sharing the tree of the session of
//                            the first log (by name) in place of every log
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "fake_site.hpp"
#include "share/account.hpp"
#include "share/loop.hpp"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The session of the first log of `data` by name, from its first line.
std::optional<std::string> first_session(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(paths::events_dir(data)))
    if (store::is_log_name(entry.path().filename().string())) logs.push_back(entry.path());
  if (logs.empty()) return std::nullopt;
  std::ifstream in(*std::ranges::min_element(logs));
  std::string line;
  std::getline(in, line);
  auto event = event::Envelope::from_json(line);
  if (!event) return std::nullopt;
  return event->node;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_share start|idle|idle-tree DATA [CYCLES]\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path data = argv[2];
  testsupport::FakeSite site;
  site.add_account("kst_bench", "bench@example.com");
  if (!account::save(data, {site.url(), "kst_bench", "bench@example.com"})) return 1;
  remote::Instant now{};
  remote::Timing timing = remote::Timing::real();
  if (mode != "start") timing = {[&] { return now; }, [&](std::chrono::seconds s) { now += s; }};
  std::optional<std::string> session;
  if (mode == "idle-tree" && !(session = first_session(data))) {
    std::fputs("no session to share\n", stderr);
    return 1;
  }
  auto sharer = remote::Sharer::start({data, site.url(), session, true, false, false}, timing);
  if (!sharer || !*sharer) {
    std::fprintf(stderr, "start: %s\n", sharer ? "ended" : sharer.error().c_str());
    return 1;
  }
  // Timed to here: a sharer goes on from this point, rather than freeing
  // what it built, so the benchmark ends without freeing it either (as
  // `tree`, its yardstick, leaves its graph to the process's end).
  if (mode == "start") {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  const int cycles = argc > 3 ? std::atoi(argv[3]) : 600;
  for (int i = 0; i < 10; ++i) (void)(*sharer)->cycle();  // past the first heartbeat and sends
  double before = cpu_seconds();
  for (int i = 0; i < cycles; ++i) (void)(*sharer)->cycle();
  double per = (cpu_seconds() - before) / cycles;
  std::printf("idle cycle over the logs%s: %.3f ms of CPU (mean of %d cycles, refreshes every 5 "
              "and a heartbeat every 60 included)\n",
              session ? ", sharing one session's tree" : "", per * 1000, cycles);
  return 0;
}
