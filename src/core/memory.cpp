#include "core/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace memory {

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
// Below this a buffer gains too little from huge pages to ask.
constexpr std::size_t big = std::size_t{8} << 20;

}  // namespace

void reserve_more(std::string& s, std::size_t more) {
  s.reserve(s.size() + more);
  if (s.capacity() < big) return;
  // The whole huge pages inside the room; the system may decline.
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (begin + s.capacity()) & ~(huge_page - 1);
  if (last > first)
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace memory
