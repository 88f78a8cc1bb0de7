// Load benchmark for the daemon's request path: status round trips per second over 1 and 32 connections,
// against a minimal line-echo server on a Unix socket measured in the same run, plus the daemon's idle RSS,
// its time from exec to an accepting socket, the memory of 1 000 idle connections (each after one request) and
// the RSS once they have closed. Prints ratios; sets no pass/fail threshold.
//
//   build/daemon_load [seconds-per-measurement]
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

using namespace zelk::bench;

const std::string REQUEST = "{\"method\":\"status\"}\n";
const std::string ECHO_REPLY = "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}\n";

// The baseline: one coroutine per connection on a multi-threaded io_context, answering each line with a fixed
// line of the daemon's status size. No parsing, no locking, no audit.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : acceptor_(io_) {
    unlink(path.c_str());
    acceptor_.open(stream_protocol());
    acceptor_.bind(stream_protocol::endpoint(path));
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) continue;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(stream_protocol::socket socket) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.erase(0, n);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(ECHO_REPLY), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  stream_protocol::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Round trips per second over `connections` connections, each driven by its own blocking client thread.
double round_trips_per_second(const std::string& path, int connections, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      const int fd = connect_to(path);
      if (fd < 0) return;
      char buf[4096];
      long count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(REQUEST.size())) break;
        bool got_line = false;
        while (!got_line) {
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            close(fd);
            total += count;
            return;
          }
          got_line = std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr;
        }
        ++count;
      }
      close(fd);
      total += count;
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

struct IdleFigures {
  long before_kib, open_kib, after_kib;
};

// Opens `count` connections, each answered once and then left idle; closes them all.
IdleFigures idle_connections(const DaemonProcess& daemon, int count) {
  IdleFigures f{};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.before_kib = rss_kib(daemon.pid);
  std::vector<int> fds;
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(daemon.socket_path);
    if (fd < 0) break;
    send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
    recv(fd, buf, sizeof buf, 0);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.open_kib = rss_kib(daemon.pid);
  for (const int fd : fds) close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  f.after_kib = rss_kib(daemon.pid);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // 1 000 connections need as many descriptors here and in the daemon (which inherits the limit).
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  char pattern[] = "/tmp/zelk-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);

  // Exec to socket ready, median of several starts.
  std::vector<double> ready;
  for (int i = 0; i < 7; ++i) {
    DaemonProcess d = start_daemon(dir / ("start" + std::to_string(i)));
    ready.push_back(d.ready_ms);
    stop_daemon(d);
  }
  std::sort(ready.begin(), ready.end());

  DaemonProcess daemon = start_daemon(dir / "load");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle_rss = rss_kib(daemon.pid);

  const std::string echo_path = (dir / "echo.sock").string();
  double echo1, echo32, daemon1, daemon32;
  {
    EchoServer echo(echo_path);
    echo1 = round_trips_per_second(echo_path, 1, seconds);
    echo32 = round_trips_per_second(echo_path, 32, seconds);
  }
  daemon1 = round_trips_per_second(daemon.socket_path, 1, seconds);
  daemon32 = round_trips_per_second(daemon.socket_path, 32, seconds);
  const long loaded_rss = rss_kib(daemon.pid);
  stop_daemon(daemon);
  DaemonProcess fresh = start_daemon(dir / "idle");
  constexpr int IDLE = 1000;
  const IdleFigures idle = idle_connections(fresh, IDLE);
  stop_daemon(fresh);
  std::filesystem::remove_all(dir);

  std::printf("status round trips/s   echo baseline   daemon      ratio\n");
  std::printf("  1 connection         %10.0f   %10.0f   %5.2f\n", echo1, daemon1, daemon1 / echo1);
  std::printf(" 32 connections        %10.0f   %10.0f   %5.2f\n", echo32, daemon32, daemon32 / echo32);
  std::printf("daemon idle RSS: %.2f MiB (after load: %.2f MiB)\n", idle_rss / 1024.0, loaded_rss / 1024.0);
  std::printf("%d idle connections: %.2f KiB each (target <= 8); RSS %.2f MiB before, %.2f MiB open, %.2f MiB "
              "after they closed: +%.2f MiB (target <= +4)\n",
              IDLE, static_cast<double>(idle.open_kib - idle.before_kib) / IDLE, idle.before_kib / 1024.0,
              idle.open_kib / 1024.0, idle.after_kib / 1024.0, (idle.after_kib - idle.before_kib) / 1024.0);
  std::printf("exec to socket ready: median %.2f ms (min %.2f, max %.2f)\n", ready[ready.size() / 2], ready.front(),
              ready.back());
  return 0;
}
