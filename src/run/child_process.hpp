// Child processes that do not block the runtime: posix_spawn with stdin on /dev/null and stdout/stderr on
// pipes, both pipes read to their ends while the exit is awaited through a pidfd. Every descriptor this module
// opens is close-on-exec, so no child inherits another run's pipes. Called from coroutines on the runtime's
// workers; the child is always reaped, even when the awaiting coroutine is destroyed early.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace zelk {

struct ChildCommand {
  std::vector<std::string> argv;              // argv[0] is looked up in PATH
  std::vector<std::string> extra_env;         // "NAME=value", replacing NAME in the inherited environment;
                                              // wiped once the child has started (may carry secrets)
  std::optional<std::string> working_dir;     // absent: the daemon's current directory
};

struct ChildExit {
  int exit_code;  // 0-255, or -1 when the child was ended by a signal
  std::string out;
  std::string err;
};

// Starts the child and collects its output; no time or size limit. Cancellation of the awaiting coroutine is
// ignored: a started child always runs to its end. Errors carry the OS error text, e.g.
// "No such file or directory (os error 2)".
boost::asio::awaitable<Result<ChildExit>> run_child(ChildCommand launch);

}  // namespace zelk
