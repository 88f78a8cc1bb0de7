// The monotonic clock that sessions, challenges and the rate limiter read. Production reads steady_clock;
// tests set it to a fixed instant with set() and move it with advance(), so that no test waits for a TTL or a
// 60-second challenge and every reading is exact.
#pragma once

#include <chrono>

namespace zelk::clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

Instant now();

// Tests only: freezes now() at `at`; it then moves only by advance(). Thread-safe.
void set(Instant at);
// Tests only: moves now() forward by `by` (the frozen instant, or the real clock's reading when not frozen).
void advance(Duration by);

}  // namespace zelk::clock
