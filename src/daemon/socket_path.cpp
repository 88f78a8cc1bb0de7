#include "daemon/socket_path.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/quote.hpp"
#include "support/utf8.hpp"

namespace zelk {
namespace {

// True when something accepts connections at `path`. Non-blocking, so a listener whose backlog is full
// (EAGAIN) counts as alive instead of stalling start-up.
bool socket_answers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  close(fd);
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

}  // namespace

std::string get_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && valid_utf8(dir)) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path + "zelk.sock";
  }
  return fallback_socket_path();
}

std::string fallback_socket_path() { return "/tmp/zelk-" + std::to_string(getuid()) + ".sock"; }

Result<void> claim_socket_path(const std::string& path, bool shared_directory) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};  // nothing there (or unreachable: the bind reports it)
  // Another user's file in /tmp may be a trap (a socket that collects our clients' secrets) or theirs.
  if (shared_directory && st.st_uid != getuid()) {
    return fail(debug_quoted(path) + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "); refusing to use or remove it");
  }
  // Removing a live daemon's socket would orphan it, its clients and the secrets in its memory.
  if (S_ISSOCK(st.st_mode) && socket_answers(path)) {
    return fail("another daemon is already listening on " + debug_quoted(path));
  }
  unlink(path.c_str());  // a socket left by an earlier run; any failure shows up at bind
  return {};
}

}  // namespace zelk
