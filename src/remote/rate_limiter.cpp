#include "remote/rate_limiter.hpp"

#include <algorithm>

namespace zelk {
namespace {

// Drops the instants at or before `cutoff` (they are kept oldest first).
void prune(std::vector<clock::Instant>& instants, clock::Instant cutoff) {
  const auto kept = std::find_if(instants.begin(), instants.end(), [&](clock::Instant t) { return t > cutoff; });
  instants.erase(instants.begin(), kept);
}

}  // namespace

bool RateLimiter::check(std::string_view client) {
  const clock::Instant now = clock::now();
  // An instant exactly one window old is outside it.
  const clock::Instant cutoff = now - WINDOW;
  std::lock_guard lock(mutex_);
  // Once per window, forget the keys that have aged out: a scan from many addresses leaves nothing behind.
  if (now - last_sweep_ >= WINDOW) {
    sweep(cutoff);
    last_sweep_ = now;
  }
  auto it = admitted_.find(std::string(client));
  if (it != admitted_.end()) {
    prune(it->second, cutoff);
  }
  const std::size_t count = it == admitted_.end() ? 0 : it->second.size();
  if (count >= limit_) {
    if (it != admitted_.end() && it->second.empty()) admitted_.erase(it);
    return false;
  }
  if (it == admitted_.end()) it = admitted_.emplace(std::string(client), std::vector<clock::Instant>{}).first;
  it->second.push_back(now);
  return true;
}

std::size_t RateLimiter::tracked_keys() const {
  std::lock_guard lock(mutex_);
  return admitted_.size();
}

void RateLimiter::sweep(clock::Instant cutoff) {
  for (auto it = admitted_.begin(); it != admitted_.end();) {
    prune(it->second, cutoff);
    it = it->second.empty() ? admitted_.erase(it) : std::next(it);
  }
}

}  // namespace zelk
