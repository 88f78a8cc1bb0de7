// The daemon's pool for blocking work (the Windows side: PowerShell, the Windows Hello prompt), so that the
// runtime's I/O workers never wait for a Windows program. A handler co_awaits run_blocking(f): f runs on a
// pool thread and the handler resumes on its own executor with f's result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace zelk {

// Created on first use; lives for the rest of the process.
boost::asio::thread_pool& blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  // co_spawn needs a default-constructible result; std::optional provides one.
  std::optional<R> result = co_await boost::asio::co_spawn(
      blocking_pool(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace zelk
