// The bounds every run is held to, read once at start-up from the daemon's environment:
//   ZELK_RUN_OUTPUT_LIMIT  most bytes of output (stdout and stderr together, and the response that carries them),
//                          default 268435456 (256 MiB);
//   ZELK_RUN_TIMEOUT       seconds a command may run (decimals allowed); unset, empty or 0: no limit.
// Set by start-up before any worker runs, read by the run handler afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace zelk {

inline constexpr std::size_t DEFAULT_RUN_OUTPUT_LIMIT = std::size_t{256} << 20;
// The kernel's bound on one argument or environment string (MAX_ARG_STRLEN, 32 pages, its NUL included).
inline constexpr std::size_t KERNEL_STRING_LIMIT = 128 * 1024;

struct RunLimits {
  std::size_t output_bytes = DEFAULT_RUN_OUTPUT_LIMIT;
  std::optional<std::chrono::milliseconds> time;
};

// Reads both variables; an unusable value is an error naming the variable and what it accepts.
Result<RunLimits> run_limits_from_environment();
// Reads the given texts as the variables' values (nullptr: unset).
Result<RunLimits> parse_run_limits(const char* output_limit, const char* timeout);

void set_run_limits(const RunLimits& limits);
const RunLimits& run_limits();

}  // namespace zelk
