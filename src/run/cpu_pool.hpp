// The pool for CPU-heavy steps (decoding and redacting large outputs), so that the runtime's workers only do
// I/O and short steps and other connections keep being answered. Started on first use with one thread per
// processor; lives until the process exits. Usable from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace zelk {

boost::asio::thread_pool& cpu_pool();

// Runs `work()` on the CPU pool and resumes the calling coroutine on its own executor with the result.
template <class Work>
auto on_cpu_pool(Work work) -> boost::asio::awaitable<decltype(work())> {
  using T = decltype(work());
  // co_spawn needs a default-constructible result.
  auto task = [](Work w) -> boost::asio::awaitable<std::optional<T>> { co_return std::optional<T>(w()); };
  auto spawned = task(std::move(work));
  std::optional<T> result =
      co_await boost::asio::co_spawn(cpu_pool(), std::move(spawned), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace zelk
