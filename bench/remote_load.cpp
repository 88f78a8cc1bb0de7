// Load benchmark for remote access: status round trips over TCP loopback (inside the token envelope) against
// local status round trips over the Unix socket, both on the same daemon in the same run, with 1 and 32
// connections (rounds interleaved, medians reported, as the machine's load drifts); the same for a minimal
// line-echo server over each transport, which shows what the transport alone costs; and the daemon's memory per
// idle remote connection over 1 000 connections, both fresh (nothing sent yet) and after one request each.
// Prints ratios; sets no pass/fail threshold.
//
//   build/remote_load [seconds-per-measurement]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

using namespace zelk::bench;

const std::string TOKEN = "bench-remote-token-0123456789abcdef";
const std::string LOCAL_REQUEST = "{\"method\":\"status\"}\n";
const std::string REMOTE_REQUEST = "{\"token\":\"" + TOKEN + "\",\"request\":{\"method\":\"status\"}}\n";
constexpr int IDLE_CONNECTIONS = 1000;

int tcp_connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The transport baseline: one coroutine per connection on a multi-threaded io_context, answering each line with
// a fixed line of the remote status answer's size. No parsing, no locking, no audit.
template <class Protocol>
class EchoServer {
 public:
  explicit EchoServer(typename Protocol::endpoint endpoint) : acceptor_(io_) {
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  typename Protocol::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) continue;
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(typename Protocol::socket socket) {
    static const std::string reply =
        "{\"success\":true,\"data\":{\"data\":{\"active\":false,\"remaining\":0},\"success\":true}}\n";
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.erase(0, n);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  typename Protocol::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One request and its answer line on a blocking socket; false when the connection failed.
bool round_trip(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
  }
}

// Round trips per second over `connections` connections, each driven by its own blocking client thread.
double round_trips_per_second(const std::function<int()>& connect_one, const std::string& request, int connections,
                              double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<int> fds;
  for (int c = 0; c < connections; ++c) fds.push_back(connect_one());
  std::vector<std::thread> clients;
  for (int fd : fds) {
    clients.emplace_back([&, fd] {
      long count = 0;
      while (fd >= 0 && !stop.load(std::memory_order_relaxed) && round_trip(fd, request)) ++count;
      total += count;
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) close(fd);
  return static_cast<double>(total.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  char pattern[] = "/tmp/zelk-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::uint16_t port = free_port();
  std::filesystem::create_directories(dir / "remote" / "home" / ".zelk");
  std::ofstream(dir / "remote" / "home" / ".zelk" / "remote-config.json")
      << "{\"enabled\":true,\"bind_addr\":\"127.0.0.1:" << port << "\",\"token\":\"" << TOKEN
      << "\",\"max_connections_per_minute\":1000000,\"allowed_methods\":[\"status\"]}";
  std::filesystem::permissions(dir / "remote" / "home" / ".zelk" / "remote-config.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  DaemonProcess daemon = start_daemon(dir / "remote");
  for (int i = 0; i < 5000; ++i) {
    const int fd = tcp_connect(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto local = [&] { return connect_to(daemon.socket_path); };
  const auto remote = [&] { return tcp_connect(port); };

  // Rounds alternate local and remote so that both see the same share of a drifting machine load.
  constexpr int ROUNDS = 5;
  const double slice = seconds / ROUNDS;
  std::vector<double> local1, remote1, local32, remote32, ratio1, ratio32;
  for (int r = 0; r < ROUNDS; ++r) {
    local1.push_back(round_trips_per_second(local, LOCAL_REQUEST, 1, slice));
    remote1.push_back(round_trips_per_second(remote, REMOTE_REQUEST, 1, slice));
    local32.push_back(round_trips_per_second(local, LOCAL_REQUEST, 32, slice));
    remote32.push_back(round_trips_per_second(remote, REMOTE_REQUEST, 32, slice));
    ratio1.push_back(remote1.back() / local1.back());
    ratio32.push_back(remote32.back() / local32.back());
  }

  // Idle connections: the daemon's resident memory with 1 000 open remote connections, against just before.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = rss_kib(daemon.pid);
  std::vector<int> idle;
  for (int i = 0; i < IDLE_CONNECTIONS; ++i) idle.push_back(tcp_connect(port));
  // Every connection is accepted and waiting once one more round trip on a fresh connection comes back.
  const int probe = tcp_connect(port);
  round_trip(probe, REMOTE_REQUEST);
  close(probe);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long fresh = rss_kib(daemon.pid);
  int used = 0;
  for (int fd : idle) used += fd >= 0 && round_trip(fd, REMOTE_REQUEST);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after_use = rss_kib(daemon.pid);
  for (int fd : idle) close(fd);
  stop_daemon(daemon);

  // The transports alone, with the same clients and requests.
  std::vector<double> echo_ratio1, echo_ratio32;
  {
    const std::string echo_path = (dir / "echo.sock").string();
    EchoServer<asio::local::stream_protocol> unix_echo{asio::local::stream_protocol::endpoint(echo_path)};
    EchoServer<asio::ip::tcp> tcp_echo{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    const std::uint16_t echo_port = tcp_echo.endpoint().port();
    const auto unix_connect = [&] { return connect_to(echo_path); };
    const auto tcp_echo_connect = [&] { return tcp_connect(echo_port); };
    for (int r = 0; r < ROUNDS; ++r) {
      const double u1 = round_trips_per_second(unix_connect, LOCAL_REQUEST, 1, slice);
      echo_ratio1.push_back(round_trips_per_second(tcp_echo_connect, REMOTE_REQUEST, 1, slice) / u1);
      const double u32 = round_trips_per_second(unix_connect, LOCAL_REQUEST, 32, slice);
      echo_ratio32.push_back(round_trips_per_second(tcp_echo_connect, REMOTE_REQUEST, 32, slice) / u32);
    }
  }
  std::filesystem::remove_all(dir);

  std::printf("status round trips/s, median of %d interleaved rounds\n", ROUNDS);
  std::printf("                   daemon local (Unix)  daemon remote (TCP)  ratio   echo server TCP/Unix ratio\n");
  std::printf("  1 connection     %14.0f       %14.0f     %5.2f   %5.2f\n", median(local1), median(remote1),
              median(ratio1), median(echo_ratio1));
  std::printf(" 32 connections    %14.0f       %14.0f     %5.2f   %5.2f\n", median(local32), median(remote32),
              median(ratio32), median(echo_ratio32));
  std::printf("idle remote connections: %d open (%d answered once)\n", IDLE_CONNECTIONS, used);
  std::printf("  RSS before %.2f MiB, with them fresh %.2f MiB, after one request each %.2f MiB\n", before / 1024.0,
              fresh / 1024.0, after_use / 1024.0);
  std::printf("  per connection: fresh %.2f KiB, after one request %.2f KiB\n",
              static_cast<double>(fresh - before) / IDLE_CONNECTIONS,
              static_cast<double>(after_use - before) / IDLE_CONNECTIONS);
  return 0;
}
