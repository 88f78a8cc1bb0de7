// The daemon's pools for blocking work (the Windows side: PowerShell, the Windows Hello prompt), so that the
// runtime's I/O workers never wait for a Windows program. A handler co_awaits run_blocking(pool, f): f runs on
// a thread of that pool and the handler resumes on its own executor with f's result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace zelk {

// Both are created on first use and live for the rest of the process.
// The Windows flows (unlock, migrate, check_hello): each may wait a minute for the user.
boost::asio::thread_pool& windows_flow_pool();
// The saves of store and add_secrets, which hold the session's write lock while they run: a pool of their own,
// so that they never queue behind Windows Hello prompts (saves are one at a time anyway).
boost::asio::thread_pool& env_save_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  // co_spawn needs a default-constructible result; std::optional provides one.
  std::optional<R> result = co_await boost::asio::co_spawn(
      pool,
      [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace zelk
