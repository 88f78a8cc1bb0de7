#include "daemon/daemon.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "observe/audit.hpp"
#include "daemon/local_connection.hpp"
#include "handlers/expiry.hpp"
#include "handlers/handlers.hpp"
#include "observe/logging.hpp"
#include "remote/config.hpp"
#include "remote/listener.hpp"
#include "run/limits.hpp"
#include "support/utf8.hpp"
#include "support/os_error.hpp"
#include "support/quote.hpp"

namespace zelk {
namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

// Secrets live in this process's memory: no core files, and no ptrace or /proc/PID/mem access by other
// processes of the same user.
void protect_process_memory() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Each client holds a descriptor: take every one the hard limit allows, so exhaustion comes late.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int start_failure(int err) {
  std::fprintf(stderr, "Error: %s\n", os_error_detail(err).c_str());
  return 1;
}

// Binds and listens at `path` with mode 0600 from the first instant: the umask keeps the socket file private
// during bind, and chmod makes the mode exact whatever umask the daemon was started with.
int bind_socket(stream_protocol::acceptor& acceptor, const std::string& path) {
  boost::system::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (ec) return ec.value();
  const mode_t old_mask = umask(0177);
  acceptor.bind(stream_protocol::endpoint(path), ec);
  umask(old_mask);
  if (ec) return ec.value();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.value();
  if (chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    acceptor.close(ec);
    return err;
  }
  return 0;
}

asio::awaitable<void> accept_loop(stream_protocol::acceptor& acceptor) {
  constexpr auto FIRST_PAUSE = std::chrono::milliseconds(10);
  constexpr auto LONGEST_PAUSE = std::chrono::milliseconds(250);
  std::uint64_t failures = 0;  // in the current episode of failing accepts
  auto pause = FIRST_PAUSE;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;  // shutting down
    if (ec) {
      // One line per episode: out of descriptors, every retry fails the same way until a connection closes.
      if (failures++ == 0) ZLOG_ERROR(Daemon, "Accept error: {}", os_error_text(ec));
      // Back off instead of spinning a core; clients wait in the listen backlog meanwhile.
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, LONGEST_PAUSE);
      continue;
    }
    if (failures != 0) {
      ZLOG_INFO(Daemon, "Accepting connections again after {} failed attempts", failures);
      failures = 0;
      pause = FIRST_PAUSE;
    }
    log_event(AuditEvent::make(EventType::ClientConnect, AuditResult::Success));
    asio::co_spawn(acceptor.get_executor(), handle_connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> wait_for_interrupt(asio::signal_set& signals) {
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  log_event(AuditEvent::make(EventType::DaemonStop, AuditResult::Success));
}

asio::awaitable<void> main_loop(stream_protocol::acceptor& acceptor, asio::signal_set& signals) {
  using namespace asio::experimental::awaitable_operators;
  co_await (accept_loop(acceptor) || wait_for_interrupt(signals));
}

}  // namespace

int run_daemon() {
  protect_process_memory();
  raise_descriptor_limit();
  // A closed standard output (the log's reader went away) must not kill the daemon; children get SIGPIPE back
  // at its default when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(workers));

  Result<RunLimits> limits = run_limits_from_environment();
  if (!limits) {
    std::fprintf(stderr, "Error: %s\n", limits.error().c_str());
    return 1;
  }
  set_run_limits(*limits);

  logging::init();
  init_audit_logger();
  log_event(AuditEvent::make(EventType::DaemonStart, AuditResult::Success));
  init_expiring_session(io.get_executor());

  const std::string path = get_socket_path();
  if (Result<void> claimed = claim_socket_path(path, path == fallback_socket_path()); !claimed) {
    std::fprintf(stderr, "Error: %s\n", claimed.error().c_str());
    return 1;
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return start_failure(ec.value());
  }
  stream_protocol::acceptor acceptor(io);
  if (const int err = bind_socket(acceptor, path); err != 0) return start_failure(err);
  ZLOG_INFO(Daemon, "Daemon listening on {}", debug_quoted(path));

  // Remote access, when configured: its own task, whose failure never stops the local socket.
  RemoteConfig remote = load_config();
  if (remote.enabled) spawn_remote_listener(io.get_executor(), std::move(remote));

  // Installed before the workers start, so that SIGINT is always delivered to the wait below.
  asio::signal_set signals(io, SIGINT);
  std::atomic<bool> finished = false;
  // On a strand: the accept loop and the wait for SIGINT race each other (an awaitable operator), and their
  // branches must not run on two threads at once.
  asio::co_spawn(asio::make_strand(io), main_loop(acceptor, signals), [&](std::exception_ptr) {
    finished = true;
    io.stop();
  });

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  if (!finished) return 1;
  ZLOG_INFO(Daemon, "Shutting down daemon");
  std::fflush(stdout);
  // Connections still in flight are abandoned with the process, as a stop by signal would leave them.
  std::_Exit(0);
}

}  // namespace zelk
