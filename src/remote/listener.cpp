/*
 * Runs the remote TCP listener as coroutines on the io executor. spawn_remote_listener detaches
 * run_listener, which owns the listener through its shared pointer and drives start: bind on the
 * current executor, then accept without end. Each accepted peer is checked against the rate
 * limiter by IP address, then gets its own detached serve_client coroutine sharing the read-only
 * configuration. Both detached coroutines catch returned errors and exceptions and log them, so a
 * failure ends only that task.
 */
#include "remote/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "observe/audit.hpp"
#include "observe/logging.hpp"
#include "remote/address.hpp"
#include "remote/connection.hpp"
#include "support/os_error.hpp"

namespace zelk {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Owns the socket by value for the life of the connection. A returned error and a thrown exception
// give the same log line.
asio::awaitable<void> serve_client(tcp::socket socket, std::string client, std::shared_ptr<const RemoteConfig> config) {
  try {
    const Result<void> served = co_await handle_remote_connection(std::move(socket), client, std::move(config));
    if (!served) ZLOG_ERROR(Remote, "Remote connection error from {}: {}", client, served.error());
  } catch (const std::exception& e) {
    ZLOG_ERROR(Remote, "Remote connection error from {}: {}", client, e.what());
  }
}

// The shared pointer held here keeps the listener alive while accept_loop runs on it.
asio::awaitable<void> run_listener(std::shared_ptr<RemoteListener> listener) {
  try {
    const Result<void> started = co_await listener->start();
    if (!started) ZLOG_ERROR(Daemon, "Remote listener error: {}", started.error());
  } catch (const std::exception& e) {
    ZLOG_ERROR(Daemon, "Remote listener error: {}", e.what());
  }
}

}  // namespace

// limiter_ reads config_, which works because config_ is declared first in the class and so is
// built first.
RemoteListener::RemoteListener(RemoteConfig config)
    : config_(std::make_shared<const RemoteConfig>(std::move(config))),
      limiter_(config_->max_connections_per_minute) {}

Result<void> RemoteListener::bind(const asio::any_io_executor& executor) {
  if (!config_->token) return fail("Remote listener enabled but no token configured");
  const Result<tcp::endpoint> address = parse_socket_address(config_->bind_addr);
  if (!address) return fail(address.error());
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // The error_code overloads throw nothing. Each step runs only when the previous ones succeeded,
  // so ec holds the first failure.
  acceptor.open(address->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(os_error_text(ec));
  // The acceptor is kept only when every step succeeded. After a failure acceptor_ stays empty and
  // local_endpoint returns a default endpoint.
  acceptor_.emplace(std::move(acceptor));
  // The address as configured (port 0 stays 0), which is what the user wrote and will look for.
  const std::string shown = endpoint_text(*address);
  ZLOG_INFO(Remote, "Remote listener started on {}", shown);
  log_event(AuditEvent::make(EventType::DaemonStart, AuditResult::Success).with_client("remote:" + shown));
  return {};
}

tcp::endpoint RemoteListener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint{};
}

asio::awaitable<void> RemoteListener::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      tcp::endpoint peer = socket.remote_endpoint(ec);  // fails when the peer is already gone
      if (!ec) {
        const std::string client = endpoint_text(peer);
        // The key is the address without the port, so all connections from one host share its
        // allowance.
        if (!limiter_.check(peer.address().to_string())) {
          ZLOG_WARN(Remote, "Rate limit exceeded for {}", client);
          log_event(AuditEvent::make(EventType::AuthFailure, AuditResult::Failure)
                        .with_client(client)
                        .with_error("Rate limit exceeded"));
          continue;  // closed unanswered when `socket` goes
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // one small line per answer: no Nagle delay
        asio::co_spawn(acceptor_->get_executor(), serve_client(std::move(socket), client, config_), asio::detached);
        continue;
      }
    }
    // Reached both when accepting fails and when the peer's address cannot be read. In the second
    // case that socket is closed when it goes out of scope.
    ZLOG_ERROR(Remote, "Remote accept error: {}", os_error_text(ec));
    // A short pause keeps a persistent failure (out of descriptors) from spinning a core and flooding the log.
    asio::steady_timer pause(acceptor_->get_executor(), std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Result<void>> RemoteListener::start() {
  const auto executor = co_await asio::this_coro::executor;
  Result<void> bound = bind(executor);
  if (!bound) co_return bound;
  co_await accept_loop();
  co_return Result<void>{};
}

void spawn_remote_listener(const asio::any_io_executor& executor, RemoteConfig config) {
  auto listener = std::make_shared<RemoteListener>(std::move(config));
  asio::co_spawn(executor, run_listener(std::move(listener)), asio::detached);
}

}  // namespace zelk
