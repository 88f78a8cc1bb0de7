#include "support/clock.hpp"

#include <atomic>
#include <cstdint>

namespace zelk::clock {
namespace {
std::atomic<std::int64_t> offset_ns{0};
}

Instant now() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_ns.load(std::memory_order_relaxed));
}

void advance(Duration by) {
  offset_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count(),
                      std::memory_order_relaxed);
}

}  // namespace zelk::clock
