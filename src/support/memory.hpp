// Hints to the kernel about large buffers. Header-only; any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zelk {

// Asks for transparent huge pages over the whole 2 MiB pages inside [p, p + n) (a no-op for smaller buffers):
// a buffer of tens of MiB written once then faults in a few dozen times instead of thousands. Best effort.
inline void prefer_huge_pages(void* p, std::size_t n) {
  constexpr std::uintptr_t HUGE_PAGE = 2 * 1024 * 1024;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(HUGE_PAGE - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zelk
