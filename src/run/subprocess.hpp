// The run service's executor: substitutes placeholders, runs the result with "sh" and returns the exit code
// and the combined, redacted output. Called by the run handler from a coroutine on the runtime's workers; the
// command never blocks a worker thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "support/result.hpp"
#include "support/secrets.hpp"
#include "run/substitute.hpp"

namespace zelk {

struct CommandOutput {
  std::int32_t exit_code;  // 0-255, or -1 when the shell was ended by a signal
  std::string output;      // stdout, then "\n[stderr]\n" and stderr when stderr is not empty; redacted
};

// Errors: "Secret not found: {name}" (nothing is started) or "Failed to run command: {os error}". The shell
// gets the substituted script through its environment, never its command line, so no other user can read it
// from the process table; it inherits the daemon's environment otherwise, runs in `working_dir` (default: the
// daemon's), and reads end-of-file on standard input.
boost::asio::awaitable<Result<CommandOutput>> run_with_secrets(std::string command, SecretMap secrets,
                                                               std::optional<std::string> working_dir);

}  // namespace zelk
