// The socket path and the claim start-up makes on it, without binding or removing anything outside a
// temporary directory (the real /tmp/zelk-<uid>.sock belongs to whoever runs the tests).
#include "daemon/socket_path.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "daemon_fixture.hpp"
#include "support/quote.hpp"

namespace zelk {
namespace {

using testing::TempDir;

// Sets or unsets XDG_RUNTIME_DIR for one scope.
class RuntimeDirVariable {
 public:
  explicit RuntimeDirVariable(const char* value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    if (value) {
      setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeDirVariable() {
    if (saved_) {
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SocketPath, FromTheRuntimeDirectoryOrTheTmpFallback) {
  const std::string fallback = "/tmp/zelk-" + std::to_string(getuid()) + ".sock";
  EXPECT_EQ(fallback_socket_path(), fallback);
  const std::pair<const char*, std::string> cases[] = {
      {"/run/user/1000", "/run/user/1000/zelk.sock"},
      {"/run/user/1000/", "/run/user/1000/zelk.sock"},
      {"", "zelk.sock"},
      {"/run/\xff", fallback},  // not valid UTF-8
      {nullptr, fallback},
  };
  for (const auto& [value, expected] : cases) {
    RuntimeDirVariable variable(value);
    EXPECT_EQ(get_socket_path(), expected) << (value ? value : "(unset)");
  }
}

// A socket bound at `path`; listening when `listen_too`, else closed at once (a stale file).
int bind_at(const std::filesystem::path& path, bool listen_too) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listen_too) {
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
  }
  close(fd);
  return -1;
}

TEST(ClaimSocketPath, RemovesStaleFilesAndRefusesALiveDaemon) {
  TempDir dir;
  const auto path = dir.path() / "zelk.sock";
  EXPECT_TRUE(claim_socket_path(path, false).ok());  // nothing there

  bind_at(path, false);
  ASSERT_TRUE(claim_socket_path(path, false).ok());
  EXPECT_FALSE(std::filesystem::exists(path)) << "a stale socket is removed";

  std::ofstream(path) << "not a socket";
  ASSERT_TRUE(claim_socket_path(path, true).ok());  // our own file, even in the shared directory
  EXPECT_FALSE(std::filesystem::exists(path));

  const int live = bind_at(path, true);
  const auto claimed = claim_socket_path(path, false);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error(), "another daemon is already listening on " + debug_quoted(path.string()));
  EXPECT_TRUE(std::filesystem::is_socket(path));
  close(live);
}

TEST(ClaimSocketPath, AnotherUsersFileInTheSharedDirectoryIsNeitherUsedNorRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a file owned by another user";
  TempDir dir;
  const auto path = dir.path() / "zelk.sock";
  bind_at(path, false);
  ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
  const auto claimed = claim_socket_path(path, true);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error(),
            debug_quoted(path.string()).append(" belongs to another user (uid 65534); refusing to use or remove it"));
  EXPECT_TRUE(std::filesystem::is_socket(path));

  // In the user's own runtime directory the same file is an ordinary stale socket.
  EXPECT_TRUE(claim_socket_path(path, false).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zelk
