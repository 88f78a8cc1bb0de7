// Child processes that do not block the runtime: posix_spawn with stdin on /dev/null and stdout/stderr on
// pipes, both pipes read to their ends while the exit is awaited through a pidfd. Each child leads a process
// group of its own, so a limit's kill reaches whatever it started. Every descriptor this module opens is
// close-on-exec, so no child inherits another run's pipes. Called from coroutines on the runtime's workers; the
// child is always reaped, even when the awaiting coroutine is destroyed early.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/wiped_string.hpp"

namespace zelk {

struct ChildCommand {
  std::vector<std::string> argv;              // argv[0] is looked up in PATH
  std::vector<WipedString> extra_env;         // "NAME=value", replacing NAME in the inherited environment;
                                              // wiped once the child has started (may carry secrets)
  std::optional<std::string> working_dir;     // absent: the daemon's current directory
  // Most bytes of stdout and stderr together; one more and the child's process group is killed.
  std::size_t output_limit = std::numeric_limits<std::size_t>::max();
  // Absent: none. At the limit the child's process group is killed.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ChildExit {
  enum class Stop { None, OutputLimit, TimeLimit };
  int exit_code;  // 0-255, or -1 when the child was ended by a signal
  WipedString out;
  WipedString err;
  Stop stopped = Stop::None;  // not None: a limit killed the process group; out and err are then empty
};

// Starts the child and collects its output within the launch's limits. Cancellation of the awaiting coroutine is
// ignored: a started child always runs to its end or its limit. Errors carry the OS error text, e.g.
// "No such file or directory (os error 2)".
boost::asio::awaitable<Result<ChildExit>> run_child(ChildCommand launch);

}  // namespace zelk
