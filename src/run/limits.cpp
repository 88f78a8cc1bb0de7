/*
 * Turns the two limit variables' texts into RunLimits and keeps the process-wide copy that
 * set_run_limits stores and run_limits returns. parse_run_limits takes the texts directly, and
 * run_limits_from_environment passes it getenv's results.
 */
#include "run/limits.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zelk {
namespace {

// Holds the defaults until set_run_limits runs; it is not synchronized, so writes must come before
// any reader.
RunLimits LIMITS;

}  // namespace

Result<RunLimits> parse_run_limits(const char* output_limit, const char* timeout) {
  RunLimits limits;
  if (output_limit != nullptr && *output_limit != '\0') {
    const std::string_view text(output_limit);
    std::size_t bytes = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    // Rejects trailing text, overflow and zero, so "12k" and "0" both fail.
    if (ec != std::errc() || end != text.data() + text.size() || bytes == 0) {
      return fail("ZELK_RUN_OUTPUT_LIMIT must be a positive number of bytes, got \"" + std::string(text) + "\"");
    }
    limits.output_bytes = bytes;
  }
  if (timeout != nullptr && *timeout != '\0') {
    const std::string_view text(timeout);
    double seconds = 0;
    // from_chars for double ignores the locale and accepts no leading '+' or whitespace.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A week at most: far beyond any sensible bound, and far from overflowing the clock's arithmetic.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
        seconds > 7 * 24 * 3600.0) {
      return fail("ZELK_RUN_TIMEOUT must be a number of seconds between 0 (no limit) and 604800, got \"" +
                  std::string(text) + "\"");
    }
    if (seconds > 0) {
      // Rounds to milliseconds with a floor of 1, so 0.0004 s gives 1 ms rather than no limit.
      limits.time = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
    }
  }
  return limits;
}

Result<RunLimits> run_limits_from_environment() {
  return parse_run_limits(std::getenv("ZELK_RUN_OUTPUT_LIMIT"), std::getenv("ZELK_RUN_TIMEOUT"));
}

void set_run_limits(const RunLimits& limits) { LIMITS = limits; }

const RunLimits& run_limits() { return LIMITS; }

}  // namespace zelk
