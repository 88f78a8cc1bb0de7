// The client's side of the local socket: where the daemon listens, a connection that is checked to lead to a
// daemon of this user, and one request/response exchange. Blocking; used by `zelk` on its main thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "support/result.hpp"

namespace zelk::cli {

// Where the daemon of this user listens: $XDG_RUNTIME_DIR/zelk.sock, else /tmp/zelk-<uid>.sock (the same rule
// the daemon uses).
std::string default_socket_path();

struct ConnectError {
  enum class Kind {
    NotRunning,  // no socket file, or nobody listening on it
    Untrusted,   // the socket or the process behind it belongs to another user
    Failed,      // anything else (permissions, not a socket, ...)
  } kind;
  std::string message;  // one line, for stderr
};

class Connection {
 public:
  // Connects to `path` after checking that it is a socket owned by this user (or root), then checks the peer's
  // credentials: the process that accepted must run as this user (or root). Secrets go to nobody else.
  static std::variant<Connection, ConnectError> open(const std::string& path);
  ~Connection();
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  // Sends one request line (the line feed is added) and reads the one response line (without its line feed).
  // Fails when the daemon closes the connection or the line exceeds `max_bytes`.
  Result<std::string> exchange(std::string_view request, std::size_t max_bytes);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zelk::cli
