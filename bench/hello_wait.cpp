// Whether a Windows Hello prompt in flight costs other clients anything: status round-trip latency through the
// socket while the daemon is idle (the baseline, measured in the same run) against while two unlocks wait for a
// slow Windows Hello prompt (the Windows side is the tests' fake host: a tmpfs over /mnt in a private mount
// namespace, so this needs root; the program re-executes itself under `unshare -m` when it has to).
// Prints medians, p99 and the ratios; sets no pass/fail threshold.
//
//   build/hello_wait [samples]
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_daemon.hpp"
#include "support/crypto.hpp"
#include "windows/env_file.hpp"

namespace {

using namespace zelk::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path SOURCE_DIR = ZELK_SOURCE_DIR;
constexpr double PROMPT_SECS = 8;

// True only when both namespace links can be read and differ from each other. After `unshare -m`
// has replaced itself with this program, the parent is whoever started unshare, and it stays in
// the old namespace.
bool private_mount_namespace() {
  std::error_code a, b;
  return fs::read_symlink("/proc/self/ns/mnt", a) !=
             fs::read_symlink("/proc/" + std::to_string(getppid()) + "/ns/mnt", b) &&
         !a && !b;
}

void write_file(const fs::path& path, const std::string& content, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fake Windows host of the tests: user alice, a slow companion program, her key and one env file.
void build_fake_host() {
  // The tmpfs lives only in this private mount namespace, so the host's /mnt is left untouched.
  // Mounting it needs root.
  if (mount("zelk-bench-windows", "/mnt", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("mount tmpfs on /mnt");
    std::exit(1);
  }
  for (const char* script : {"read_master_key.ps1", "read_env.ps1", "write_env.ps1"}) {
    write_file(fs::path("/mnt/fake/scripts") / script, read_file(SOURCE_DIR / "src/windows/scripts" / script));
  }
  write_file("/mnt/c/Windows/System32/WindowsPowerShell/v1.0/powershell.exe",
             read_file(SOURCE_DIR / "tests/fixtures/fake_windows/powershell.py"), true);
  const fs::path app = "/mnt/c/Users/alice/AppData/Roaming/Velmora";
  // std::to_string of a double gives "8.000000", so the probe script runs `sleep 8.000000` before
  // it prints SUCCESS.
  write_file(app / "PresenceProbe.exe", "#!/bin/sh\nsleep " + std::to_string(PROMPT_SECS) + "\necho SUCCESS\n", true);
  const std::string key = zelk::crypto::base64_encode(zelk::crypto::random_bytes(32));
  std::string blob = "FAKE-DPAPI:";
  // The 32 random bytes give a 44-character base64 key. Each character becomes two bytes (itself
  // XORed with 0x5A, then 0x5A), so the blob is 11 + 88 = 99 bytes, written as 198 hex digits.
  for (char c : key) {
    blob.push_back(static_cast<char>(c ^ 0x5A));
    blob.push_back(0x5A);
  }
  write_file(app / "credentials/Corvane_DpapiMasterKey.dat",
             "{\"EncryptedKey\":\"" + zelk::crypto::hex_lower(blob) + "\"}");
  // The env file is encrypted with the same base64 key that went into the blob above, so an unlock
  // can decrypt it.
  write_file(app / "env/.env.encrypted.v1", *zelk::encrypt_env_file({{"API_KEY", "x"}}, key));
}

void send_line(int fd, const std::string& line) {
  const std::string data = line + "\n";
  // Any short or failed send ends the benchmark with status 1.
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) std::exit(1);
}

// Reads one byte at a time so that nothing past the line feed is consumed. End of stream or an
// error returns the partial line, without the line feed.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

struct Stats {
  double median_us, p99_us;
};

Stats status_latency(int fd, int samples) {
  std::vector<double> us;
  us.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    send_line(fd, "{\"method\":\"status\"}");
    read_line(fd);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  // For 2000 samples, the median is us[1000] and the p99 is us[1980]. The min keeps the index in
  // range for small counts, so one sample gives index 0 for both.
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

bool readable(int fd) {
  // A zero timeout makes this a non-blocking check for a pending answer or hang-up.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program re-executes itself with its full argv, including argv[0], under unshare. execvp
  // returns only on failure.
  if (!private_mount_namespace()) {
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-m"),
                               const_cast<char*>("--propagation"), const_cast<char*>("private")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
  build_fake_host();
  const fs::path dir = fs::temp_directory_path() / ("zelk-hello-bench-" + std::to_string(getpid()));
  // These variables point the daemon at alice's profile on the fake host.
  DaemonProcess daemon = start_daemon(dir, {"USERPROFILE=C:\\Users\\alice", "APPDATA=C:\\Users\\alice\\AppData\\Roaming"});
  const int client = connect_to(daemon.socket_path);
  // The warm-up result is discarded. It only settles the connection and the daemon before the
  // baseline.
  status_latency(client, samples / 4);  // warm-up

  const Stats idle = status_latency(client, samples);
  const int unlock_a = connect_to(daemon.socket_path), unlock_b = connect_to(daemon.socket_path);
  const auto prompt_start = Clock::now();
  send_line(unlock_a, "{\"method\":\"unlock\",\"params\":{}}");
  send_line(unlock_b, "{\"method\":\"unlock\",\"params\":{}}");
  // Gives both unlock requests time to reach the probe, so the status samples below run while both
  // prompts wait.
  usleep(200000);  // both prompts up
  // This must finish inside PROMPT_SECS for the figures to mean anything. The next two lines check
  // that.
  const Stats waiting = status_latency(client, samples);
  const double measured_in = std::chrono::duration<double>(Clock::now() - prompt_start).count();
  // If either unlock socket already has an answer, some samples were taken after a prompt had
  // ended.
  const bool prompts_still_open = !readable(unlock_a) && !readable(unlock_b);
  // Blocks until both prompts, each about PROMPT_SECS long, have answered.
  const std::string a = read_line(unlock_a), b = read_line(unlock_b);
  const Stats after = status_latency(client, samples);

  std::printf("status round trip, %d samples each        median us    p99 us\n", samples);
  std::printf("  idle daemon (baseline)                   %9.1f %9.1f\n", idle.median_us, idle.p99_us);
  std::printf("  two Windows Hello prompts waiting        %9.1f %9.1f\n", waiting.median_us, waiting.p99_us);
  std::printf("  idle again, session unlocked             %9.1f %9.1f\n", after.median_us, after.p99_us);
  std::printf("ratio waiting/baseline: median %.2f, p99 %.2f\n", waiting.median_us / idle.median_us,
              waiting.p99_us / idle.p99_us);
  std::printf("measured within %.2f s of the %.0f s prompts; prompts still open when done: %s\n", measured_in,
              PROMPT_SECS, prompts_still_open ? "yes" : "NO (use fewer samples)");
  std::printf("unlock answers: %s | %s\n", a.c_str(), b.c_str());
  close(unlock_a);
  close(unlock_b);
  close(client);
  stop_daemon(daemon);
  fs::remove_all(dir);
  // MNT_DETACH unmounts lazily, even if something still holds a file under /mnt.
  umount2("/mnt", MNT_DETACH);
  return 0;
}
