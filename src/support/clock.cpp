/*
 * Gives a readable monotonic clock that tests can freeze or shift. A frozen instant in nanoseconds
 * takes priority; otherwise a nanosecond offset is added to steady_clock, and advance() moves
 * whichever of the two is in use.
 */
#include "support/clock.hpp"

#include <atomic>
#include <cstdint>
#include <limits>

namespace zelk::clock {
namespace {

// Sentinel meaning no instant is frozen, so set() cannot freeze the clock at this exact value.
constexpr std::int64_t NOT_FROZEN = std::numeric_limits<std::int64_t>::min();

std::atomic<std::int64_t> frozen_ns{NOT_FROZEN};  // steady_clock nanoseconds since its epoch
std::atomic<std::int64_t> offset_ns{0};           // added to the real clock when not frozen

std::int64_t to_ns(Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

Instant now() {
  const std::int64_t frozen = frozen_ns.load(std::memory_order_relaxed);
  if (frozen != NOT_FROZEN) return Instant(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(frozen)));
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_ns.load(std::memory_order_relaxed));
}

void set(Instant at) { frozen_ns.store(to_ns(at.time_since_epoch()), std::memory_order_relaxed); }

void advance(Duration by) {
  std::int64_t frozen = frozen_ns.load(std::memory_order_relaxed);
  // The retry loop adds `by` to the frozen value. For example, frozen at 5 s, advance(2 s) reads 7
  // s. compare_exchange_weak reloads `frozen` on each failure.
  while (frozen != NOT_FROZEN &&
         !frozen_ns.compare_exchange_weak(frozen, frozen + to_ns(by), std::memory_order_relaxed)) {
  }
  // Not frozen: the offset grows, so later real readings are shifted by the sum of all advances.
  if (frozen == NOT_FROZEN) offset_ns.fetch_add(to_ns(by), std::memory_order_relaxed);
}

}  // namespace zelk::clock
