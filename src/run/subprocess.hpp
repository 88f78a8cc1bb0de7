// The run service's executor: substitutes placeholders, runs the result with "sh" within the run limits and
// returns the exit code and the combined, redacted output. Called by the run handler from a coroutine on the
// runtime's workers; the command never blocks a worker thread, and a large output is decoded and redacted on the
// CPU pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "run/limits.hpp"
#include "run/substitute.hpp"
#include "support/result.hpp"
#include "support/secrets.hpp"
#include "support/wiped_string.hpp"

namespace zelk {

struct CommandOutput {
  std::int32_t exit_code;  // 0-255, or -1 when the shell was ended by a signal
  WipedString output;      // stdout, then "\n[stderr]\n" and stderr when stderr is not empty; redacted
};

// The longest substituted script: it travels as one environment string "ZELK_RUN_SCRIPT=...".
std::size_t max_script_size();

// Errors: "Secret not found: {name}" or "Command too long after substitution: ..." (nothing is started),
// "Failed to run command: {os error}", and the limits' "Command output exceeded the limit of {n} bytes ..." and
// "Command timed out after {s} seconds ..." (the command's process group was killed; no partial output). The
// shell gets the substituted script through its environment, never its command line, so no other user can read
// it from the process table; it inherits the daemon's environment otherwise, runs in `working_dir` (default: the
// daemon's) in a process group of its own, and reads end-of-file on standard input.
boost::asio::awaitable<Result<CommandOutput>> run_with_secrets(std::string command, SecretMap secrets,
                                                               std::optional<std::string> working_dir,
                                                               RunLimits limits);

}  // namespace zelk
