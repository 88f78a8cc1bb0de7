// One accepted local connection: the peer-credential admission, then the shared connection loop answering
// each line through the dispatcher. Spawned by the local accept loop, one coroutine per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>

namespace zelk {

// Local request lines are capped before they are buffered: one client cannot take the daemon's memory.
inline constexpr std::size_t MAX_LOCAL_LINE = 16 * 1024 * 1024;

// Serves one accepted local connection until the peer closes it or an I/O error occurs; errors are logged.
boost::asio::awaitable<void> handle_connection(boost::asio::local::stream_protocol::socket socket);

}  // namespace zelk
