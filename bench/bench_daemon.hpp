// The real zelk-daemon (ZELK_DAEMON_PATH, defined for every benchmark) as the benchmarks drive it: started with
// a private HOME and runtime directory and its output discarded, a blocking Unix-socket connect, SIGINT to stop,
// and its memory figures from /proc. Header-only, since each bench/*.cpp is an executable of its own; called
// from the benchmarks' main threads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zelk::bench {

// A connected socket, or -1 when nothing accepts at `path`.
inline int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct DaemonProcess {
  pid_t pid = -1;
  std::string socket_path;
  double ready_ms = 0;  // from fork to the first accepted connection
};

// Starts the daemon with a private HOME and runtime directory under `dir`, its output discarded, and the variables
// of `extra_env` ("NAME=value"); returns once its socket accepts a connection.
inline DaemonProcess start_daemon(const std::filesystem::path& dir, const std::vector<std::string>& extra_env = {}) {
  using Clock = std::chrono::steady_clock;
  std::filesystem::create_directories(dir / "home");
  DaemonProcess d;
  d.socket_path = (dir / "run" / "zelk.sock").string();
  const std::string home = "HOME=" + (dir / "home").string();
  const std::string runtime = "XDG_RUNTIME_DIR=" + (dir / "run").string();
  const auto start = Clock::now();
  d.pid = fork();
  if (d.pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const char* argv[] = {ZELK_DAEMON_PATH, nullptr};
    std::vector<const char*> envp = {home.c_str(), runtime.c_str(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    for (const std::string& e : extra_env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    execve(ZELK_DAEMON_PATH, const_cast<char**>(argv), const_cast<char**>(envp.data()));
    _exit(127);
  }
  for (;;) {
    const int fd = connect_to(d.socket_path);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  d.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return d;
}

inline void stop_daemon(DaemonProcess& d) {
  kill(d.pid, SIGINT);
  waitpid(d.pid, nullptr, 0);
}

// A KiB figure from /proc/<pid>/status, `field` with its colon ("VmHWM:"); -1 when absent.
inline long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::size_t len = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, len, field) == 0) return std::stol(line.substr(len));
  }
  return -1;
}

inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

}  // namespace zelk::bench
