// The credential hider's time and memory on a reply of about 9 MB, of one
// shape per run (peak memory is the process's):
//   nested  copies of a credential whose "_" is percent-encoded four times
//           over, "kst%2525255Fgood ": one layer comes off per pass
//   chain   one escape nested as deep as the reply is long, "kst%2525…255Fgood"
//   dense   "%41" over and over: every byte is part of an escape
//   copies  the credential as written, over and over
//   escaped the credential with its "_" JSON-escaped, over and over
// Prints the seconds (of the clock, and of the processor, which a busy machine
// doesn't stretch), and the memory the hider added at its peak for each byte
// of the reply (from the kernel's high-water mark, reset before it runs).
//   bench_secret SHAPE [MEGABYTES]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace {

// A "Vm…:" figure of /proc/self/status, in bytes.
long long status_bytes(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name)) return std::atoll(line.c_str() + name.size()) * 1024;
  return -1;
}

// The processor time this process has used, in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view shape = argc > 1 ? argv[1] : "nested";
  const std::size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 9) << 20;
  std::string reply;
  if (shape == "nested") {
    reply = repeated("kst%2525255Fgood ", size);
  } else if (shape == "chain") {
    reply = "kst%" + repeated("25", size) + "5Fgood";
  } else if (shape == "dense") {
    reply = repeated("%41", size);
  } else if (shape == "copies") {
    reply = repeated("kst_good ", size);
  } else if (shape == "escaped") {
    reply = repeated("kst\\u005fgood ", size);
  } else {
    std::fprintf(stderr, "bench_secret: no shape %s\n", argv[1]);
    return 2;
  }
  const std::string_view credentials[] = {"kst_good"};

  // The high-water mark starts again from what the process holds now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long long before = status_bytes("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  const std::string shown = secret::hide(reply, credentials);
  const double cpu = cpu_seconds() - cpu_start;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long long peak = status_bytes("VmHWM:");
  std::printf("%-8s %5.1f MB  %6.3f s (%6.3f s of CPU)  %5.1f bytes of memory per byte  %zu "
              "bytes shown\n",
              std::string(shape).c_str(), static_cast<double>(reply.size()) / 1e6, seconds, cpu,
              static_cast<double>(peak - before) / static_cast<double>(reply.size()), shown.size());
  return 0;
}
