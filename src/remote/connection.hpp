// One admitted remote connection: newline-delimited request envelopes checked in order (envelope, token in
// constant time, method allow-list), the inner request answered by the same dispatcher as local requests, and
// the answer wrapped in the response envelope. Every step is audited with the client's address and port.
// Runs as one coroutine per connection on the runtime's workers, spawned by the listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "remote/config.hpp"
#include "remote/envelope.hpp"
#include "support/result.hpp"

namespace zelk {

// Remote request lines are capped before they are buffered: an over-long line is answered with an error
// envelope and the connection is then closed gracefully.
inline constexpr std::size_t MAX_REMOTE_LINE = 1024 * 1024;
// After that refusal, how long the rest of the peer's line is read and discarded so that closing the socket
// does not reset the connection before the peer has read the error.
inline constexpr std::chrono::seconds REFUSAL_DRAIN_TIME{5};

// Answers one line (as read, line feed included) with the response envelope's line, without line feed (in
// pieces when it carries a large run output); never fails. `client` is the peer's "address:port".
boost::asio::awaitable<StreamedText> handle_remote_request(std::string_view line, const std::string& client,
                                                           const RemoteConfig& config);

// Serves the connection until the peer ends it, a read fails or a line passes the cap (ClientConnect first,
// ClientDisconnect last). Fails with the error's text only when a response could not be written (then no
// ClientDisconnect is recorded); the caller logs it.
boost::asio::awaitable<Result<void>> handle_remote_connection(boost::asio::ip::tcp::socket socket,
                                                              std::string client,
                                                              std::shared_ptr<const RemoteConfig> config);

}  // namespace zelk
