#include "core/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace memory {

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
// Below this a buffer gains too little from huge pages to ask.
constexpr std::size_t big = std::size_t{8} << 20;

/// Asks for huge pages for the whole huge pages inside `size` bytes at `at`;
/// the system may decline.
void advise_huge(const void* at, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (begin + size) & ~(huge_page - 1);
  if (last > first)
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void reserve_more(std::string& s, std::size_t more) {
  s.reserve(s.size() + more);
  if (s.capacity() >= big) advise_huge(s.data(), s.capacity());
}

void keep_freed() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, std::numeric_limits<int>::max());
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
}

void ready_heap(std::size_t bytes) {
  keep_freed();
#ifdef __GLIBC__
  if (bytes < big) return;
  // Grow the heap by one block and give it back at once: it stays the
  // heap's free top, from which the small allocations to come are cut, and
  // the advice stays with those pages.
  void* room = std::malloc(bytes);
  if (room == nullptr) return;
  advise_huge(room, bytes);
  std::free(room);
#endif
}

}  // namespace memory
