// Large outputs through `run`, end to end through the socket, against a baseline measured in the same run:
//   baseline: read the same 64 MiB file and move it through a Unix socket to a reading thread;
//   daemon:   one `run` of `cat FILE` (request sent -> last byte of the response received), with 10 or 100
//             secrets stored, where the file holds a look-alike value about every 4 KiB (100 look-alikes, of which
//             none, 10 or all are stored).
// Also the daemon's peak RSS (VmHWM, reset before each run) against the output size, and the status round trip
// on a second connection while a 64 MiB run is read, redacted and encoded. Prints ratios; no pass/fail.
//
//   build/run_throughput [repetitions]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"

namespace {

using namespace zelk::bench;
using Clock = std::chrono::steady_clock;
constexpr std::size_t OUTPUT = 64u << 20;
constexpr int LOOK_ALIKES = 100;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void send_all(int fd, const char* data, std::size_t size) {
  for (std::size_t off = 0; off < size;) {
    const ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

// Sends one request line; reads the response to its line feed, keeping its first bytes. Returns its size.
std::size_t request(int fd, const std::string& line, std::string* head = nullptr) {
  const std::string out = line + "\n";
  send_all(fd, out.data(), out.size());
  static thread_local std::vector<char> buf(1 << 20);
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) throw std::runtime_error("daemon closed the connection");
    if (head && head->size() < 200) head->append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 200));
    size += static_cast<std::size_t>(n);
    if (buf[static_cast<std::size_t>(n) - 1] == '\n') return size;
  }
}

void expect_success(int fd, const std::string& line, const char* what) {
  std::string head;
  request(fd, line, &head);
  if (head.rfind("{\"success\":true", 0) != 0) {
    std::fprintf(stderr, "%s failed: %s\n", what, head.substr(0, 200).c_str());
    std::exit(1);
  }
}

// Secret-looking values: "sk-live-" and 24 characters from a fixed seed.
std::vector<std::string> look_alikes() {
  std::mt19937 rng(42);
  const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::string> values;
  for (int i = 0; i < LOOK_ALIKES; ++i) {
    std::string v = "sk-live-";
    for (int k = 0; k < 24; ++k) v += chars[rng() % chars.size()];
    values.push_back(v);
  }
  return values;
}

// 64 MiB of log lines; about every 4 KiB one line carries one of `values` (cycling).
void write_file(const std::filesystem::path& path, const std::vector<std::string>& values) {
  std::mt19937 rng(7);
  static const char* const words[] = {"INFO", "request", "user", "took", "ms", "GET", "/api/v1/items", "status",
                                      "200", "error", "retrying", "connection", "token", "session", "the",
                                      "value", "id", "{\"key\":", "\"ok\"}", "build", "step", "done"};
  std::string text;
  text.reserve(OUTPUT + 4096);
  std::size_t next_secret = 4096;
  std::size_t which = 0;
  while (text.size() < OUTPUT) {
    text.append("2026-12-17T04:").append(std::to_string(10 + rng() % 50)).append(":");
    text.append(std::to_string(10 + rng() % 50)).append("Z");
    for (int i = 0, n = 4 + static_cast<int>(rng() % 10); i < n; ++i) {
      text += ' ';
      text += words[rng() % std::size(words)];
      if (rng() % 4 == 0) text.append("=").append(std::to_string(rng() % 100000));
    }
    if (text.size() >= next_secret) {
      text += " key=" + values[which++ % values.size()];
      next_secret += 4096;
    }
    text += '\n';
  }
  text.resize(OUTPUT);
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The baseline: the file read in 1 MiB pieces and written to a Unix socket, a second thread reading it all.
double baseline_ms(const std::filesystem::path& file) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  const auto start = Clock::now();
  std::thread reader([fd = sv[1]] {
    std::vector<char> buf(1 << 20);
    std::size_t total = 0;
    while (total < OUTPUT) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  });
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = read(in, buf.data(), buf.size())) > 0;) send_all(sv[0], buf.data(), static_cast<std::size_t>(n));
  close(in);
  reader.join();
  const double ms = ms_since(start);
  close(sv[0]);
  close(sv[1]);
  return ms;
}

std::string store_line(const std::vector<std::string>& values, const std::vector<int>& stored) {
  std::string out = "{\"method\":\"store\",\"params\":{\"token\":\"" + std::string(43, 'A') + "=\",\"secrets\":{";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i) out += ",";
    out += "\"S" + std::to_string(stored[i]) + "\":\"" + values[static_cast<std::size_t>(stored[i])] + "\"";
  }
  return out + "},\"ttl\":3600}}";
}

void reset_hwm(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Scenario {
  const char* label;
  std::vector<int> stored;        // indexes of stored look-alikes
  std::vector<int> in_file;       // indexes that occur in the file
  double target;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/zelk-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::vector<std::string> values = look_alikes();

  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  // Stored values are taken so that the file holds none, 10 or all of them; the file always holds 100 values.
  std::vector<std::string> fake = values;
  for (auto& v : fake) v[3] = 'X';  // look-alikes that are never stored
  const std::vector<Scenario> scenarios = {
      {"10 stored, 10 occur (90 look-alikes)", range(0, 10), range(0, 100), 0.4},
      {"100 stored, none occur", range(0, 100), {}, 0.3},
      {"100 stored, 10 occur", range(0, 100), range(90, 100), 0.3},
      {"100 stored, all 100 occur", range(0, 100), range(0, 100), 0.3},
  };

  DaemonProcess daemon = start_daemon(dir / "daemon");
  std::printf("64 MiB through run (median of %d)  baseline ms  daemon ms   MB/s   ratio (target)  peak RSS / output\n",
              reps);
  for (const Scenario& s : scenarios) {
    // The file: 100 values, those in `in_file` real, the others altered look-alikes.
    std::vector<std::string> file_values;
    for (int i = 0; i < LOOK_ALIKES; ++i) {
      const bool real = std::find(s.in_file.begin(), s.in_file.end(), i) != s.in_file.end();
      file_values.push_back(real ? values[static_cast<std::size_t>(i)] : fake[static_cast<std::size_t>(i)]);
    }
    const std::filesystem::path file = dir / "output.txt";
    write_file(file, file_values);
    const int fd = connect_to(daemon.socket_path);
    expect_success(fd, store_line(values, s.stored), "store");
    const std::string run = "{\"method\":\"run\",\"params\":{\"command\":\"cat " + file.string() + "\"}}";
    expect_success(fd, run, "warm-up run");
    std::vector<double> base, through;
    long hwm_kib = 0;
    for (int r = 0; r < reps; ++r) {  // interleaved: drift in the machine's load hits both alike
      base.push_back(baseline_ms(file));
      reset_hwm(daemon.pid);
      const auto start = Clock::now();
      request(fd, run);
      through.push_back(ms_since(start));
      hwm_kib = std::max(hwm_kib, status_kib(daemon.pid, "VmHWM:"));
    }
    close(fd);
    const double b = median(base), d = median(through);
    std::printf("  %-36s %9.1f  %9.1f  %6.0f   %5.2f (>= %.1f)     %.2f (<= 2.5)\n", s.label, b, d,
                static_cast<double>(OUTPUT) / 1e6 / (d / 1000), b / d, s.target,
                hwm_kib * 1024.0 / static_cast<double>(OUTPUT));
  }

  // Status on a second connection while a 64 MiB run (100 secrets, all occurring) is in flight.
  {
    const std::filesystem::path file = dir / "output.txt";
    const std::string run = "{\"method\":\"run\",\"params\":{\"command\":\"cat " + file.string() + "\"}}";
    const std::string status = "{\"method\":\"status\"}";
    const int other = connect_to(daemon.socket_path);
    std::vector<double> idle;
    for (int i = 0; i < 2000; ++i) {
      const auto start = Clock::now();
      request(other, status);
      idle.push_back(ms_since(start));
    }
    std::vector<double> busy;
    for (int r = 0; r < reps; ++r) {
      std::atomic<bool> running{true};
      std::thread runner([&] {
        const int fd = connect_to(daemon.socket_path);
        request(fd, run);
        close(fd);
        running = false;
      });
      while (running) {
        const auto start = Clock::now();
        request(other, status);
        busy.push_back(ms_since(start));
      }
      runner.join();
    }
    close(other);
    std::printf("status round trip on another connection      idle        during 64 MiB runs\n");
    std::printf("  median (ms)                            %9.3f   %9.3f\n", median(idle), median(busy));
    std::printf("  p99 (ms)                               %9.3f   %9.3f  (target <= 5 ms; %zu samples)\n",
                percentile(idle, 0.99), percentile(busy, 0.99), busy.size());
  }
  stop_daemon(daemon);
  std::filesystem::remove_all(dir);
  return 0;
}
