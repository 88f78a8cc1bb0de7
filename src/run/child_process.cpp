#include "run/child_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/os_error.hpp"
#include "support/secrets.hpp"
#include "support/spawn_setup.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zelk {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec: a pipe of one run must never reach the child of a concurrent run.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void reap_later(pid_t pid) noexcept {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread available: the child stays a zombie until the daemon exits.
  }
}

// Owns a started child until it has been reaped. A run that ends early (an exception, or its coroutine
// destroyed with the runtime) hands the child to a thread that waits for it, so no zombie is left behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ > 0) reap_later(pid_);
  }
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

bool overridden(const char* entry, const std::vector<WipedString>& extra_env) {
  const std::string_view inherited(entry);
  for (const WipedString& extra : extra_env) {
    const std::size_t eq = extra.find('=');
    if (inherited.size() > eq && inherited.compare(0, eq + 1, extra, 0, eq + 1) == 0) return true;
  }
  return false;
}

// The daemon's environment with `extra_env` replacing entries of the same name. Points into both.
std::vector<char*> child_environment(const std::vector<WipedString>& extra_env) {
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!overridden(*entry, extra_env)) env.push_back(*entry);
  }
  for (const WipedString& extra : extra_env) env.push_back(const_cast<char*>(extra.c_str()));
  env.push_back(nullptr);
  return env;
}

Result<pid_t> spawn(const ChildCommand& launch, int out_fd, int err_fd) {
  if (launch.argv.empty()) return fail(os_error_text(EINVAL));
  SpawnSetup setup;
  const SpawnOptions options{launch.working_dir, /*own_process_group=*/true};  // a limit's kill reaches its children
  if (int rc = setup.configure(out_fd, err_fd, options); rc != 0) return fail(os_error_text(rc));
  std::vector<char*> argv;
  for (const std::string& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = child_environment(launch.extra_env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), env.data());
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

// What the two pipe readers share; they may run on different worker threads.
struct ReadBudget {
  std::size_t limit;
  std::atomic<std::size_t> used{0};
  std::atomic<bool> exceeded{false};
};

constexpr std::size_t DEFAULT_PIPE_SIZE = 64 * 1024;
constexpr int LARGE_PIPE_SIZE = 1024 * 1024;
// Past this size the rest of the budget is reserved at once: a large block is only address space until it is
// written (WipingAllocator maps it), and the output then never moves while it grows.
constexpr std::size_t RESERVE_AFTER = 1024 * 1024;
constexpr std::size_t MAX_RESERVE = std::size_t{1} << 30;

// Reads `pipe` to its end into `out`. Each wake-up reads what the pipe holds straight into the string (no bounce
// buffer, no fixed-size chunks); a pipe found full is enlarged once, so a command printing much is read in
// large pieces. Past the budget the process group is killed and reading stops.
asio::awaitable<void> read_to_end(stream_descriptor& pipe, WipedString& out, ReadBudget& budget, pid_t group,
                                  error_code& error) {
  const int fd = pipe.native_handle();
  bool enlarged = false;
  for (;;) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0) available = 0;
    const std::size_t left = budget.limit - std::min(budget.limit, budget.used.load());
    // One byte past the budget is enough to know it was passed.
    const std::size_t want = std::min<std::size_t>(std::max(available, 4096), left) + 1;
    const std::size_t old = out.size();
    if (old + want > RESERVE_AFTER && out.capacity() < RESERVE_AFTER * 2) {
      out.reserve(std::min(budget.limit, MAX_RESERVE) + 1);
    }
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    out.resize(n > 0 ? old + static_cast<std::size_t>(n) : old);
    if (n == 0) co_return;  // end of file: every writer has closed the pipe
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = error_code(errno, boost::system::system_category());
        pipe.close();  // the child's further writes fail instead of blocking forever
        co_return;
      }
      auto [ec] = co_await pipe.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // cancelled by the time limit
      continue;
    }
    if (budget.used.fetch_add(static_cast<std::size_t>(n)) + static_cast<std::size_t>(n) > budget.limit) {
      budget.exceeded = true;
      ::kill(-group, SIGKILL);
      co_return;
    }
    if (!enlarged && static_cast<std::size_t>(n) >= DEFAULT_PIPE_SIZE) {
      ::fcntl(fd, F_SETPIPE_SZ, LARGE_PIPE_SIZE);  // best effort: the user's pipe budget may not allow it
      enlarged = true;
    }
  }
}

asio::awaitable<void> read_both(stream_descriptor& out, stream_descriptor& err, ChildExit& result,
                                ReadBudget& budget, pid_t group, error_code& out_error, error_code& err_error) {
  co_await (read_to_end(out, result.out, budget, group, out_error) &&
            read_to_end(err, result.err, budget, group, err_error));
}

// Kills the process group when the time limit passes first (the reads racing it are then cancelled).
asio::awaitable<void> deadline(std::chrono::milliseconds limit, pid_t group, bool& expired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  expired = true;
  ::kill(-group, SIGKILL);
}

// Reaps the child through its pidfd, waiting for it to become readable only when the child has not exited yet
// (usually it has: its output pipes reached their end when it exited).
asio::awaitable<void> wait_for_exit(stream_descriptor& pidfd, ChildGuard& child, int& exit_code,
                                    error_code& error) {
  for (bool first = true;; first = false) {
    if (!first) {
      auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        error = ec;
        co_return;
      }
    }
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd.native_handle(), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) continue;  // the pidfd turns readable a moment before the child can be reaped
      child.reaped();
      exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
      co_return;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    error = error_code(errno, boost::system::system_category());
    co_return;
  }
}

// Runs on a strand of its own (see run_child).
asio::awaitable<Result<ChildExit>> run_on_this_strand(ChildCommand launch) {
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });

  Result<Pipe> out_pipe = make_pipe();
  if (!out_pipe) co_return fail(out_pipe.error());
  Result<Pipe> err_pipe = make_pipe();
  if (!err_pipe) co_return fail(err_pipe.error());

  const Result<pid_t> pid = spawn(launch, out_pipe->write.get(), err_pipe->write.get());
  for (WipedString& entry : launch.extra_env) wipe(entry);
  if (!pid) co_return fail(pid.error());
  ChildGuard child(*pid);
  out_pipe->write.reset();  // the child holds the only write ends now, so the reads end at its exit
  err_pipe->write.reset();

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));  // always close-on-exec
  if (pidfd.get() < 0) co_return fail(os_error_text(errno));

  for (const int fd : {out_pipe->read.get(), err_pipe->read.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const auto executor = co_await asio::this_coro::executor;
  stream_descriptor out(executor, out_pipe->read.release());
  stream_descriptor err(executor, err_pipe->read.release());
  stream_descriptor exit_watch(executor, pidfd.release());

  ChildExit result{-1, {}, {}};
  ReadBudget budget{launch.output_limit};
  error_code out_error;
  error_code err_error;
  error_code wait_error;
  bool expired = false;
  // Both pipes are read to their ends before the exit is awaited: nothing the child writes can block it, and the
  // pipes usually end with the child, so the exit needs no wait of its own.
  if (launch.time_limit) {
    const std::chrono::milliseconds limit = *launch.time_limit;
    co_await (read_both(out, err, result, budget, *pid, out_error, err_error) || deadline(limit, *pid, expired));
  } else {
    co_await read_both(out, err, result, budget, *pid, out_error, err_error);
  }
  co_await wait_for_exit(exit_watch, child, result.exit_code, wait_error);
  if (expired || budget.exceeded) {
    // A stopped command's partial output never leaves the daemon.
    wipe(result.out);
    wipe(result.err);
    result.stopped = expired ? ChildExit::Stop::TimeLimit : ChildExit::Stop::OutputLimit;
    co_return result;
  }
  for (const error_code* ec : {&out_error, &err_error, &wait_error}) {
    if (*ec) co_return fail(os_error_text(*ec));
  }
  co_return result;
}

// co_spawn needs a default-constructible result (it hands one over with an exception); Result has none.
asio::awaitable<std::optional<Result<ChildExit>>> run_child_serially(ChildCommand launch) {
  co_return co_await run_on_this_strand(std::move(launch));
}

}  // namespace

asio::awaitable<Result<ChildExit>> run_child(ChildCommand launch) {
  // A started child always runs to its end, whatever happens to the request that asked for it.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  // The readers and the deadline race each other through awaitable operators, whose cancellation signals are
  // not thread-safe: on the io_context's several threads one branch could be cancelled while it runs. A strand
  // keeps the branches on one thread at a time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<Result<ChildExit>> exit =
      co_await asio::co_spawn(strand, run_child_serially(std::move(launch)), asio::use_awaitable);
  co_return std::move(*exit);
}

}  // namespace zelk
