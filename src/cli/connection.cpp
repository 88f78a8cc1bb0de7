/*
 * Finds the daemon's socket, opens a connection that is checked on both ends, and carries one
 * request and one response line over it. open lstats the path and rejects a missing file, a file
 * owned by a user other than this one or root, or a non-socket; only then does it connect, and it
 * checks the listening process's peer credentials by the same rule. Each failure becomes a
 * ConnectError whose kind tells a daemon that is not running apart from a foreign owner and from
 * any other failure. exchange adds the line feed, sends, then reads up to the first line feed,
 * handing its copies of the data to wipe or explicit_bzero.
 */
#include "cli/connection.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "support/secrets.hpp"
#include "support/utf8.hpp"

namespace zelk::cli {
namespace {

constexpr const char* START_HINT =
    "start it with 'systemctl --user start zelk', or run 'zelk-daemon' in another terminal";

// `why` names the case, e.g. "no socket" gives "the zelk daemon is not running (no socket at
// PATH); start it with ...", so the user also learns how to start the daemon.
ConnectError not_running(const std::string& path, const char* why) {
  return {ConnectError::Kind::NotRunning,
          "the zelk daemon is not running (" + std::string(why) + " at " + path + "); " + START_HINT};
}

// Takes errno as the caller captured it, so EACCES reads "cannot connect to PATH: Permission
// denied".
ConnectError failed(const std::string& path, int err) {
  return {ConnectError::Kind::Failed, "cannot connect to " + path + ": " + std::strerror(err)};
}

// Both uids go into the message, the owner found and this process's own from getuid, so the
// mismatch is visible.
ConnectError untrusted(const std::string& path, const std::string& what, uid_t owner) {
  return {ConnectError::Kind::Untrusted,
          "refusing to use " + path + ": " + what + " belongs to uid " + std::to_string(owner) + ", not to you (uid " +
              std::to_string(getuid()) + "); another user may be impersonating the daemon"};
}

// Ours, or root's: root can read this user's memory anyway, so refusing it would protect nothing.
bool trusted(uid_t owner) { return owner == getuid() || owner == 0; }

}  // namespace

std::string default_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An unset variable, or a value that is not valid UTF-8, falls through to the /tmp name below.
  if (dir != nullptr && valid_utf8(dir)) {
    std::string path = dir;
    // A slash is added only when missing, so "/run/user/1000" and "/run/user/1000/" both give
    // "/run/user/1000/zelk.sock".
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path + "zelk.sock";
  }
  // E.g. uid 1000 gives /tmp/zelk-1000.sock.
  return "/tmp/zelk-" + std::to_string(getuid()) + ".sock";
}

std::variant<Connection, ConnectError> Connection::open(const std::string& path) {
  // The file first: in /tmp anyone can create the name before the daemon does, and nothing secret may be sent
  // to what another user put there. lstat, so a symbolic link planted there is not followed.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // Only a missing file counts as a stopped daemon; any other lstat error, such as EACCES, is
    // reported as a plain failure.
    if (errno == ENOENT) return not_running(path, "no socket");
    return failed(path, errno);
  }
  if (!trusted(st.st_uid)) return untrusted(path, "the socket file", st.st_uid);
  if (!S_ISSOCK(st.st_mode)) return ConnectError{ConnectError::Kind::Failed, path + " is not a socket"};

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path is rejected
  // too.
  if (path.size() >= sizeof(addr.sun_path)) {
    return ConnectError{ConnectError::Kind::Failed, "socket path too long: " + path};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(path, errno);
  // The Connection owns fd from here on, so every early return below closes the socket through the
  // destructor.
  Connection conn(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The file exists but nobody accepts on it, as when the daemon died and left the socket
    // behind.
    if (errno == ECONNREFUSED) return not_running(path, "a stale socket, nobody listening");
    return failed(path, errno);
  }
  // Then the process behind it: the file check alone races with a rename, the peer's credentials do not.
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return failed(path, errno);
  if (!trusted(peer.uid)) return untrusted(path, "the process listening on it", peer.uid);
  return conn;
}

// A moved-from Connection holds -1 and closes nothing.
Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> Connection::exchange(std::string_view request, std::size_t max_bytes) {
  std::string line(request);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // client; a partial send just advances `rest`.
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(line);
      return fail(std::string("lost the connection to the daemon while sending: ") + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  wipe(line);

  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("lost the connection to the daemon: ") + std::strerror(errno));
    if (n == 0) return fail("the daemon closed the connection without answering");
    // Only the bytes before the first line feed are kept; anything after it in the same chunk is
    // dropped.
    const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
    answer.append(buffer, end ? static_cast<std::size_t>(end - buffer) : static_cast<std::size_t>(n));
    explicit_bzero(buffer, static_cast<std::size_t>(n));  // it may have held a revealed value
    // The limit is checked after each chunk, so the answer can grow to max_bytes plus one buffer
    // before it is refused.
    if (answer.size() > max_bytes) {
      wipe(answer);
      return fail("the daemon's answer is too long");
    }
    if (end) return answer;
  }
}

}  // namespace zelk::cli
