// The per-address sliding window, driven by the test clock: no test waits for a minute.
#include "remote/rate_limiter.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace zelk {
namespace {

using std::chrono::seconds;

TEST(RateLimiter, AdmitsAtMostTheLimitInAnySixtySeconds) {
  RateLimiter limiter(2);
  EXPECT_TRUE(limiter.check("10.0.0.1"));   // t = 0
  clock::advance(seconds(30));
  EXPECT_TRUE(limiter.check("10.0.0.1"));   // t = 30
  EXPECT_FALSE(limiter.check("10.0.0.1"));  // two in the window
  EXPECT_TRUE(limiter.check("10.0.0.2"));   // another address has its own window
  clock::advance(seconds(29));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.check("10.0.0.1"));  // refusals are not recorded...
  clock::advance(seconds(1));
  EXPECT_TRUE(limiter.check("10.0.0.1"));   // ...so the first admission ageing out (t = 60) lets one in
  EXPECT_FALSE(limiter.check("10.0.0.1"));  // t = 30 and t = 60 are in the window
  clock::advance(seconds(31));
  EXPECT_TRUE(limiter.check("10.0.0.1"));
}

TEST(RateLimiter, LimitZeroRefusesEveryone) {
  RateLimiter limiter(0);
  EXPECT_FALSE(limiter.check("127.0.0.1"));
  EXPECT_FALSE(limiter.check("::1"));
  EXPECT_EQ(limiter.tracked_keys(), 0u);
}

TEST(RateLimiter, ForgetsAddressesWhoseWindowIsEmpty) {
  RateLimiter limiter(1);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.check("2001:db8::" + std::to_string(i)));
  EXPECT_EQ(limiter.tracked_keys(), 1000u);
  clock::advance(seconds(61));
  EXPECT_TRUE(limiter.check("2001:db8::ffff"));
  EXPECT_EQ(limiter.tracked_keys(), 1u);
  EXPECT_TRUE(limiter.check("2001:db8::1"));  // a forgotten address starts afresh
  EXPECT_FALSE(limiter.check("2001:db8::1"));
}

}  // namespace
}  // namespace zelk
