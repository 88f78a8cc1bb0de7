// The remote TCP listener: checks the configuration, binds the configured address, and accepts connections,
// turning away clients over their rate limit and spawning one connection coroutine per admitted client.
// Start-up spawns it as a detached task on the runtime (spawn_remote_listener); a listener that cannot start
// ends only its own task, and the local socket is served regardless.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

#include "remote/config.hpp"
#include "remote/rate_limiter.hpp"
#include "support/result.hpp"

namespace zelk {

class RemoteListener {
 public:
  explicit RemoteListener(RemoteConfig config);

  // The start steps: a token is required, `bind_addr` must be an address literal, then bind (address reuse,
  // the system's largest backlog), the INFO line and the DaemonStart record with "remote:" and the address as
  // configured. Fails with the text start-up logs.
  Result<void> bind(const boost::asio::any_io_executor& executor);
  // The address actually bound (the system's port when 0 was configured).
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Accepts until the runtime stops; an accept error is logged and accepting goes on.
  boost::asio::awaitable<void> accept_loop();

  // bind() on the current executor, then accept_loop(); returns only when bind() fails.
  boost::asio::awaitable<Result<void>> start();

 private:
  std::shared_ptr<const RemoteConfig> config_;  // shared read-only with every connection
  RateLimiter limiter_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
};

// Start-up's remote step: runs a listener for `config` as a detached task; if it cannot start, logs
// "Remote listener error: {}" (target zelk_daemon) and ends that task only.
void spawn_remote_listener(const boost::asio::any_io_executor& executor, RemoteConfig config);

}  // namespace zelk
