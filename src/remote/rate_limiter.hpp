// Admission control for the remote listener: each client key (the peer's IP address without the port) may be
// admitted at most `limit` times in any sliding 60-second window of the monotonic clock (support/clock.hpp);
// refused attempts are not recorded. Keys whose window is empty are forgotten, so addresses seen once cannot
// grow the map without bound. Called by the listener's accept loop; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/clock.hpp"

namespace zelk {

class RateLimiter {
 public:
  static constexpr std::chrono::seconds WINDOW{60};

  explicit RateLimiter(std::uint32_t limit) : limit_(limit) {}

  // True when `client` may connect now (the admission is recorded), false when it is over its limit.
  bool check(std::string_view client);

  // Keys currently remembered (tests).
  std::size_t tracked_keys() const;

 private:
  void sweep(clock::Instant cutoff);  // drops every key whose window is empty

  const std::uint32_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<clock::Instant>> admitted_;  // oldest first
  clock::Instant last_sweep_{};
};

}  // namespace zelk
