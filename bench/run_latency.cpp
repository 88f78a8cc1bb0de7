// Cost of the run service against starting the shell directly, measured in the same process and run:
//   1. latency of one `run` of `true` through the daemon vs posix_spawnp of `sh -c true` + waitpid here
//      (interleaved, median and p99);
//   2. runs per second from 8 concurrent clients vs 8 threads spawning `sh -c true` directly;
//   3. the daemon's peak RSS (VmHWM) across one run that prints 64 MiB with 100 secrets in the session, once
//      with secrets on every line of the output and once with none.
// Prints a table and the ratios; sets no pass/fail threshold.
//
//   build/run_latency [samples] [seconds-per-throughput-measurement]
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"

extern char** environ;

namespace {

using namespace zelk::bench;
using Clock = std::chrono::steady_clock;

// One blocking connection to the daemon. Responses are read to their line feed; only the first bytes are kept
// (enough to tell success from failure), so a 64 MiB answer costs the client no memory.
class Connection {
 public:
  explicit Connection(const std::string& path) : fd_(connect_to(path)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to " + path);
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one line and returns the response's first bytes and its total size.
  std::string request(const std::string& line, std::size_t* total = nullptr) {
    const std::string out = line + "\n";
    for (std::size_t off = 0; off < out.size();) {
      const ssize_t n = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
    std::string head;
    std::size_t size = 0;
    for (;;) {
      const ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) throw std::runtime_error("daemon closed the connection");
      const auto* nl = static_cast<const char*>(std::memchr(buf_, '\n', static_cast<std::size_t>(n)));
      const std::size_t used = nl ? static_cast<std::size_t>(nl - buf_) : static_cast<std::size_t>(n);
      if (head.size() < 200) head.append(buf_, std::min<std::size_t>(used, 200 - head.size()));
      size += used;
      if (nl) break;  // one request in flight at a time: nothing follows the line feed
    }
    if (total) *total = size;
    return head;
  }

 private:
  int fd_;
  char buf_[1 << 16];
};

std::string store_request(const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::string out = "{\"method\":\"store\",\"params\":{\"token\":\"" + std::string(43, 'A') + "=\",\"secrets\":{";
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (i) out += ",";
    out += "\"" + secrets[i].first + "\":\"" + secrets[i].second + "\"";
  }
  return out + "},\"ttl\":3600}}";
}

void expect_success(const std::string& head, const char* what) {
  if (head.rfind("{\"success\":true", 0) != 0) {
    std::fprintf(stderr, "%s failed: %s\n", what, head.c_str());
    std::exit(1);
  }
}

const std::string RUN_TRUE = "{\"method\":\"run\",\"params\":{\"command\":\"true\"}}";

// The baseline: what the daemon has to do at the least, done here.
void spawn_sh_true() {
  static char sh[] = "sh";
  static char dash_c[] = "-c";
  static char command[] = "true";
  char* argv[] = {sh, dash_c, command, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Runs per second over `workers` threads each calling `one()` in a loop for `seconds`.
template <class MakeWorker>
double per_second(int workers, double seconds, MakeWorker make_worker) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      auto one = make_worker();
      long count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        one();
        ++count;
      }
      total += count;
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(total.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

void latency(const DaemonProcess& daemon, int samples, double seconds) {
  Connection conn(daemon.socket_path);
  expect_success(conn.request(store_request({{"API_KEY", "k-5f3a9c2e7d"}})), "store");
  for (int i = 0; i < 20; ++i) {  // warm-up
    expect_success(conn.request(RUN_TRUE), "run");
    spawn_sh_true();
  }
  std::vector<double> through_daemon, direct;
  for (int i = 0; i < samples; ++i) {  // interleaved, so drift in the machine's load hits both alike
    auto start = Clock::now();
    conn.request(RUN_TRUE);
    through_daemon.push_back(elapsed_us(start));
    start = Clock::now();
    spawn_sh_true();
    direct.push_back(elapsed_us(start));
  }
  const double d50 = percentile(through_daemon, 0.5), d99 = percentile(through_daemon, 0.99);
  const double s50 = percentile(direct, 0.5), s99 = percentile(direct, 0.99);
  std::printf("run `true`, %d samples        direct sh -c   daemon run    ratio (target)\n", samples);
  std::printf("  median latency (us)        %10.0f   %10.0f    %5.2f (<= 1.2)\n", s50, d50, d50 / s50);
  std::printf("  p99 latency (us)           %10.0f   %10.0f    %5.2f (<= 2.0)\n", s99, d99, d99 / s99);

  const double direct_rate = per_second(8, seconds, [] { return [] { spawn_sh_true(); }; });
  const double daemon_rate = per_second(8, seconds, [&] {
    auto c = std::make_shared<Connection>(daemon.socket_path);
    return [c] { c->request(RUN_TRUE); };
  });
  std::printf("  8 concurrent, runs/s       %10.0f   %10.0f    %5.2f (>= 0.8)\n", direct_rate, daemon_rate,
              daemon_rate / direct_rate);
}

// A fresh daemon per run, so that its high-water mark belongs to that one run: 64 MiB of log-like lines with
// 100 secrets in the session, `line` repeated (secrets it names are substituted and then redacted again).
void peak_rss(const std::filesystem::path& dir, const char* label, const std::string& line) {
  constexpr std::size_t OUTPUT = 64u << 20;
  DaemonProcess daemon = start_daemon(dir);
  std::vector<std::pair<std::string, std::string>> secrets;
  for (int i = 0; i < 100; ++i) {
    char name[8], value[32];
    std::snprintf(name, sizeof name, "S%02d", i);
    std::snprintf(value, sizeof value, "value-%02d-%08x", i, 0x9e3779b9u * static_cast<unsigned>(i + 1));
    secrets.emplace_back(name, value);
  }
  Connection conn(daemon.socket_path);
  expect_success(conn.request(store_request(secrets)), "store");
  const long idle_hwm = status_kib(daemon.pid, "VmHWM:");
  const std::string command = "{\"method\":\"run\",\"params\":{\"command\":\"yes '" + line + "' | head -c " +
                              std::to_string(OUTPUT) + "\"}}";
  std::size_t response_size = 0;
  const auto start = Clock::now();
  expect_success(conn.request(command, &response_size), "64 MiB run");
  const double ms = elapsed_us(start) / 1000.0;
  const long hwm = status_kib(daemon.pid, "VmHWM:");
  stop_daemon(daemon);
  const double out_mib = static_cast<double>(OUTPUT) / (1 << 20);
  std::printf("64 MiB output, 100 secrets, %s: %.0f ms, response line %.1f MiB\n", label, ms,
              static_cast<double>(response_size) / (1 << 20));
  std::printf("  daemon VmHWM %.1f MiB (idle %.1f MiB): %.2f x output (target <= 3)\n", hwm / 1024.0,
              idle_hwm / 1024.0, hwm / 1024.0 / out_mib);
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 500;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/zelk-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);

  DaemonProcess daemon = start_daemon(dir / "latency");
  latency(daemon, samples, seconds);
  stop_daemon(daemon);
  peak_rss(dir / "rss-redacted", "three redacted per line",
           "request id=$env[S07] user=$env[S42] key=$env[S99] status=ok");
  peak_rss(dir / "rss-plain", "none in the output", "request id=nothing user=nothing key=nothing status=ok");
  std::filesystem::remove_all(dir);
  return 0;
}
