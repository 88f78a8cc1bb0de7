// The monotonic clock that sessions, challenges and the rate limiter read. Production reads steady_clock;
// tests move it forward with advance() so that no test waits for a TTL or a 60-second challenge.
#pragma once

#include <chrono>

namespace zelk::clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

Instant now();

// Tests only: shifts every later now() by `by`. Thread-safe.
void advance(Duration by);

}  // namespace zelk::clock
