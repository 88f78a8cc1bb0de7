// The run limits read from the daemon's environment: accepted forms, defaults and the refusals.
#include "run/limits.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(RunLimits, ReadsBothVariables) {
  struct Case {
    const char* output;
    const char* timeout;
    std::size_t bytes;
    // An empty optional means no time limit: an unset or empty timeout, or "0", gives it.
    std::optional<std::chrono::milliseconds> time;
  };
  // Timeouts are seconds with fractions, converted to milliseconds: "2.5" gives 2500ms, and
  // "0.0001" gives 1ms rather than 0ms.
  const std::vector<Case> cases = {
      {nullptr, nullptr, DEFAULT_RUN_OUTPUT_LIMIT, std::nullopt},
      {"", "", DEFAULT_RUN_OUTPUT_LIMIT, std::nullopt},
      {"1048576", "0", 1048576, std::nullopt},
      {"1", "2.5", 1, 2500ms},
      {nullptr, "30", DEFAULT_RUN_OUTPUT_LIMIT, 30000ms},
      {nullptr, "0.0001", DEFAULT_RUN_OUTPUT_LIMIT, 1ms},
  };
  for (const Case& c : cases) {
    const Result<RunLimits> limits = parse_run_limits(c.output, c.timeout);
    // Streaming the error shows the parser's message when a case fails.
    ASSERT_TRUE(limits.ok()) << limits.error();
    EXPECT_EQ(limits->output_bytes, c.bytes);
    EXPECT_EQ(limits->time, c.time);
  }
}

TEST(RunLimits, RefusesUnusableValues) {
  // Zero, a sign, a unit, exponent form, a leading space and an overflowing value are each refused
  // with one message echoing the input.
  for (const char* output : {"0", "-5", "12MB", "1e6", " 5", "99999999999999999999999"}) {
    const Result<RunLimits> limits = parse_run_limits(output, nullptr);
    ASSERT_FALSE(limits.ok()) << output;
    EXPECT_EQ(limits.error(), "ZELK_RUN_OUTPUT_LIMIT must be a positive number of bytes, got \"" +
                                  std::string(output) + "\"");
  }
  // The output variable is nullptr here so only the timeout is judged; 604801 is just above the
  // accepted maximum.
  for (const char* timeout : {"-1", "abc", "5s", "nan", "inf", "604801"}) {
    const Result<RunLimits> limits = parse_run_limits(nullptr, timeout);
    ASSERT_FALSE(limits.ok()) << timeout;
    EXPECT_EQ(limits.error(), "ZELK_RUN_TIMEOUT must be a number of seconds between 0 (no limit) and 604800, got \"" +
                                  std::string(timeout) + "\"");
  }
}

}  // namespace
}  // namespace zelk
