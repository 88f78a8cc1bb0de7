// Start-up, the socket and shutdown, driven through the real binary.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"

namespace zelk::testing {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DaemonLifecycle, ListensPrivatelyAndStopsInOrderOnSigint) {
  Daemon daemon(DaemonOptions{.umask = 0});  // even a permissive umask must not widen the socket
  ASSERT_TRUE(std::filesystem::is_socket(daemon.socket_path()));
  EXPECT_EQ(mode_of(daemon.socket_path()), 0600u);
  EXPECT_EQ(mode_of(daemon.home() / ".zelk"), 0700u);
  EXPECT_EQ(mode_of(daemon.audit_dir()), 0700u);
  const auto audit_files = std::vector<std::filesystem::directory_entry>(
      std::filesystem::directory_iterator(daemon.audit_dir()), {});
  ASSERT_EQ(audit_files.size(), 1u);
  EXPECT_EQ(mode_of(audit_files[0].path()), 0600u);
  EXPECT_NE(daemon.stdout_text().find("Daemon listening on \"" + daemon.socket_path().string() + "\""),
            std::string::npos);

  { Client client(daemon.socket_path()); }  // connect and close at once
  ASSERT_TRUE(daemon.wait_for_output("Audit: ClientConnect"));
  EXPECT_EQ(daemon.signal_and_wait(SIGINT), 0);

  const std::string out = daemon.stdout_text();
  EXPECT_NE(out.find("Shutting down daemon"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(daemon.socket_path())) << "the socket file is left behind";
  std::vector<std::string> kinds;
  for (const auto& r : daemon.audit_records()) kinds.push_back(string_at(r, {"event_type"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"daemon_start", "client_connect", "daemon_stop"}));
  // The stop record comes before the shutdown line.
  EXPECT_LT(out.find("Audit: DaemonStop"), out.find("Shutting down daemon"));
  // A connection that closes at once leaves only its connect record's mirror line, and a normal stop logs no
  // error at all.
  EXPECT_EQ(out.find("Read error"), std::string::npos);
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

TEST(DaemonLifecycle, RefusesOtherUsersAndKeepsItsMemoryPrivate) {
  Daemon daemon;
  std::ifstream limits("/proc/" + std::to_string(daemon.pid()) + "/limits");
  std::string text((std::istreambuf_iterator<char>(limits)), {});
  EXPECT_NE(text.find("Max core file size        0                    0"), std::string::npos) << text;

  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Open the socket's mode so that only the peer check stands between another user and the daemon.
  ASSERT_EQ(chmod(daemon.socket_path().c_str(), 0666), 0);
  ASSERT_EQ(chmod(daemon.runtime_dir().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(daemon.runtime_dir().c_str(), 0711), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::optional<Client> intruder;
    try {
      intruder.emplace(daemon.socket_path());
    } catch (...) {
      _exit(3);  // could not even connect: the test would prove nothing
    }
    try {
      intruder->send_raw("{\"method\":\"status\"}\n");
    } catch (...) {
      _exit(0);  // already closed by the daemon
    }
    _exit(intruder->read_line() == std::nullopt ? 0 : 1);  // closed without an answer
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(daemon.wait_for_output("Refused a local connection from another user"));
}

TEST(DaemonLifecycle, SigtermEndsWithoutStopRecord) {
  Daemon daemon;
  EXPECT_EQ(daemon.signal_and_wait(SIGTERM), 128 + SIGTERM);
  for (const auto& r : daemon.audit_records()) EXPECT_NE(string_at(r, {"event_type"}), "daemon_stop");
  EXPECT_EQ(daemon.stdout_text().find("Shutting down daemon"), std::string::npos);
}

TEST(DaemonLifecycle, ReplacesAStaleSocketAndCreatesMissingDirectories) {
  TempDir dir;
  const auto runtime = dir.path() / "a" / "b" / "run";
  std::filesystem::create_directories(runtime);
  {  // a socket file left by a crashed run: bound, never removed
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (runtime / "zelk.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  Daemon daemon(DaemonOptions{.env = {{"XDG_RUNTIME_DIR", runtime.string() + "/"}}});
  Client client(runtime / "zelk.sock");
  EXPECT_NE(client.request("{\"method\":\"status\"}").find("\"success\":true"), std::string::npos);

  std::filesystem::remove_all(dir.path() / "a");
  Daemon fresh(DaemonOptions{.env = {{"XDG_RUNTIME_DIR", runtime.string()}}});
  EXPECT_TRUE(std::filesystem::is_socket(runtime / "zelk.sock"));
}

TEST(DaemonLifecycle, EmptyRuntimeDirectoryMeansTheWorkingDirectory) {
  TempDir cwd;
  Daemon daemon(DaemonOptions{.env = {{"XDG_RUNTIME_DIR", ""}}, .working_dir = cwd.path()});
  EXPECT_TRUE(std::filesystem::is_socket(cwd.path() / "zelk.sock"));
  EXPECT_NE(daemon.stdout_text().find("Daemon listening on \"zelk.sock\""), std::string::npos);
}

// A second daemon on the same socket must not take it over: the first keeps serving its clients and secrets.
TEST(DaemonLifecycle, SecondDaemonOnTheSameSocketExitsAndLeavesTheFirstServing) {
  Daemon first;
  Client client(first.socket_path());
  ASSERT_EQ(client.request(store_request({{"K", "kept-value"}})), "{\"success\":true}");

  Daemon second(DaemonOptions{.env = {{"XDG_RUNTIME_DIR", first.runtime_dir().string()}}, .wait_ready = false});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.stderr_text(),
            "Error: another daemon is already listening on \"" + first.socket_path().string() + "\"\n");
  EXPECT_EQ(second.stdout_text().find("Daemon listening"), std::string::npos);

  EXPECT_EQ(client.request("{\"method\":\"list\"}"), "{\"success\":true,\"data\":{\"names\":[\"K\"]}}");
  Client fresh(first.socket_path());
  EXPECT_EQ(fresh.request("{\"method\":\"list\"}"), "{\"success\":true,\"data\":{\"names\":[\"K\"]}}");
}

// Out of descriptors, the daemon says so once, waits, and serves again as soon as connections close.
TEST(DaemonLifecycle, DescriptorExhaustionLogsOnceAndRecovers) {
  Daemon daemon(DaemonOptions{.max_files = 32});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>(daemon.socket_path()));
  ASSERT_TRUE(daemon.wait_for_output("Accept error: Too many open files"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a failing accept would log ~60 lines by now
  clients.clear();
  Client late(daemon.socket_path());
  EXPECT_EQ(late.request("{\"method\":\"status\"}"),
            "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}");
  const std::string out = daemon.stdout_text();
  std::size_t errors = 0;
  for (auto at = out.find("Accept error"); at != std::string::npos; at = out.find("Accept error", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << out;
  EXPECT_NE(out.find("Accepting connections again after"), std::string::npos) << out;
}

TEST(DaemonLifecycle, BindFailureReportsAndExitsWithOne) {
  TempDir dir;
  // The runtime "directory" is a regular file: creating it fails.
  const auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  Daemon daemon(DaemonOptions{.env = {{"XDG_RUNTIME_DIR", (blocker / "run").string()}}, .wait_ready = false});
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_EQ(daemon.stderr_text().rfind("Error: ", 0), 0u) << daemon.stderr_text();
  EXPECT_NE(daemon.stderr_text().find("code: 20"), std::string::npos) << daemon.stderr_text();  // ENOTDIR
  std::vector<std::string> kinds;
  for (const auto& r : daemon.audit_records()) kinds.push_back(string_at(r, {"event_type"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"daemon_start"}));
}

TEST(DaemonLifecycle, LogFilterAndColours) {
  {
    Daemon daemon(DaemonOptions{.env = {{"ZELK_LOG", "warn"}}, .wait_ready = false});
    // Nothing at INFO is written, so wait for the socket to accept instead of the line.
    Client client = Client::when_ready(daemon.socket_path());
    client.request("{\"method\":\"status\"}");
    EXPECT_EQ(daemon.stdout_text().find("Daemon listening"), std::string::npos);
  }
  {
    Daemon daemon(DaemonOptions{.env = {{"NO_COLOR", std::nullopt}}});
    EXPECT_NE(daemon.stdout_text().find("\x1b["), std::string::npos) << "colours are on without NO_COLOR";
  }
  {
    Daemon daemon;
    EXPECT_EQ(daemon.stdout_text().find("\x1b["), std::string::npos);
  }
}

}  // namespace
}  // namespace zelk::testing
