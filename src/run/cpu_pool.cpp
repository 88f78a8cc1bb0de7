/*
 * Returns one process-wide pool, built on first call, with at least one thread.
 */
#include "run/cpu_pool.hpp"

#include <algorithm>
#include <thread>

namespace zelk {

boost::asio::thread_pool& cpu_pool() {
  static boost::asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace zelk
