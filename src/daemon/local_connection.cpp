#include "daemon/local_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "handlers/handlers.hpp"
#include "net/connection.hpp"
#include "observe/logging.hpp"
#include "protocol/protocol.hpp"
#include "support/os_error.hpp"

namespace zelk {
namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

// Local peers must be this user (or root): the socket's mode is the first guard, this is the second.
bool peer_allowed(stream_protocol::socket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid() || cred.uid == 0;
}

// A large run output leaves as a line in pieces, each escaped just before it is written: the line is never held
// whole, and no piece keeps a worker busy for long.
asio::awaitable<StreamedText> answer(std::string_view line) {
  Response response = co_await handle_request(line);
  co_return to_streamed_json(std::move(response));
}

const net::LineService& local_service() {
  static const net::LineService service{
      .max_line = MAX_LOCAL_LINE,
      .admit = {},
      .answer = answer,
      .too_long =
          [] {
            ZLOG_ERROR(Handlers, "Read error: request line longer than {} bytes", MAX_LOCAL_LINE);
            return to_json(
                Response::error("Request line too long (max " + std::to_string(MAX_LOCAL_LINE) + " bytes)"));
          },
  };
  return service;
}

}  // namespace

asio::awaitable<void> handle_connection(stream_protocol::socket socket) {
  using Reason = net::ConnectionEnd::Reason;
  if (!peer_allowed(socket)) {
    ZLOG_WARN(Handlers, "Refused a local connection from another user");
    co_return;
  }
  const net::ConnectionEnd end = co_await net::serve_lines(
      socket, local_service(), [](const boost::system::error_code& ec) { return os_error_text(ec); });
  switch (end.reason) {
    case Reason::ReadError: ZLOG_ERROR(Handlers, "Read error: {}", end.error); break;
    case Reason::WriteError: ZLOG_ERROR(Handlers, "Write error: {}", end.error); break;
    case Reason::Internal: ZLOG_ERROR(Handlers, "Connection closed after an internal error: {}", end.error); break;
    default: break;
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
}

}  // namespace zelk
