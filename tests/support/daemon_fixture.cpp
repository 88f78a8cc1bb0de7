/*
 * Implements the end-to-end fixture. A Daemon forks inside its own TempDir and execs the binary at
 * ZELK_DAEMON_PATH, with a rebuilt environment and its standard streams sent to files; the tests
 * then poll those files and the child's status. Client exchanges newline-ended lines over the
 * daemon's Unix socket and keeps partial reads in pending_, so read_line and wait_closed drop no
 * bytes. The audit readers parse every file in the audit directory as JSON lines, and member and
 * string_at walk parsed values by key path. exited_ records that the child has already been
 * reaped, so the destructor does not signal or wait again.
 */
#include "daemon_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ZELK_DAEMON_PATH
#error "ZELK_DAEMON_PATH must name the daemon binary"
#endif

// The process's own environment, copied below so the child starts from the test runner's
// variables.
extern char** environ;

namespace zelk::testing {
namespace {

// A file that cannot be opened yields an empty string, so callers see "" for a log not written
// yet.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
  // passed through data().
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take permissions away on purpose).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adds owner read, write and execute to every directory so remove_all can list and unlink
    // inside directories a test locked. The error_code overloads keep the destructor from
    // throwing.
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                           std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Only home is created here; the run directory is left absent. All paths are fixed before fork so
// parent and child agree on them.
Daemon::Daemon(DaemonOptions options) {
  home_ = dir_.path() / "home";
  runtime_dir_ = dir_.path() / "run";
  stdout_path_ = dir_.path() / "stdout.log";
  stderr_path_ = dir_.path() / "stderr.log";
  std::filesystem::create_directories(home_);

  // A sorted map lets later overrides replace entries instead of duplicating them; entries without
  // '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.string();
  env["XDG_RUNTIME_DIR"] = runtime_dir_.string();
  env["NO_COLOR"] = "1";
  // Removing ZELK_LOG keeps the runner's own setting from changing the daemon's output.
  // options.env is applied after this, so a test can still set it.
  env.erase("ZELK_LOG");
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  // envp points into env_strings. Both are built before fork, so the child only calls open, dup2,
  // chdir, umask and execve on memory that already exists.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::filesystem::path cwd = options.working_dir.empty() ? dir_.path() : options.working_dir;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child truncates the log files, so each daemon starts with empty logs. Standard input is
    // /dev/null, so any read from it ends at once.
    const int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Both a failed chdir and a failed execve end with 127. _exit skips the atexit handlers and
    // the stdio buffers the child inherited from the parent.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    umask(options.umask);
    const char* argv[] = {ZELK_DAEMON_PATH, nullptr};
    execve(ZELK_DAEMON_PATH, const_cast<char**>(argv), envp.data());
    _exit(127);
  }
  // A timeout or an early exit records a non-fatal failure with both logs, but construction still
  // completes.
  if (options.wait_ready && !wait_for_output("Daemon listening on")) {
    ADD_FAILURE() << "daemon did not become ready; stdout:\n" << stdout_text() << "\nstderr:\n" << stderr_text();
  }
}

Daemon::~Daemon() {
  // A child already reaped by wait_for_output or wait_exit is not killed, because its pid may
  // since belong to another process.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Daemon::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    // Once the child is reaped, the output is checked one last time, because the line may have
    // been written just before the exit.
    if (!exited_ && waitpid(pid_, nullptr, WNOHANG) == pid_) {
      exited_ = true;
      return stdout_text().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string Daemon::stdout_text() const { return read_file(stdout_path_); }
std::string Daemon::stderr_text() const { return read_file(stderr_path_); }

int Daemon::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A death by signal is mapped as a shell does: SIGKILL (9) gives 137 and SIGTERM (15) gives
      // 143. The -1 below means the child still ran at the deadline and stays unreaped until the
      // destructor.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

int Daemon::signal_and_wait(int sig) {
  kill(pid_, sig);
  return wait_exit();
}

std::vector<std::string> Daemon::audit_lines() const {
  std::vector<std::string> lines;
  std::error_code ec;
  // A missing directory gives no lines, because the error_code form yields the end iterator. Files
  // are read in directory order, which the standard leaves unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(audit_dir(), ec)) {
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::vector<json::Value> Daemon::audit_records() const {
  std::vector<json::Value> records;
  for (const auto& line : audit_lines()) {
    // A line that is not JSON is reported as a non-fatal failure and skipped, and the remaining
    // records are still returned.
    auto v = json::parse(line);
    if (!v) {
      ADD_FAILURE() << "audit line is not JSON: " << line;
      continue;
    }
    records.push_back(std::move(*v));
  }
  return records;
}

std::vector<json::Value> Daemon::audit_records_except_bookkeeping() const {
  std::vector<json::Value> out;
  for (auto& r : audit_records()) {
    const std::string type = string_at(r, {"event_type"});
    if (type != "daemon_start" && type != "client_connect" && type != "daemon_stop") out.push_back(r);
  }
  return out;
}

std::vector<std::string> Daemon::audit_summary(std::initializer_list<const char*> keys,
                                               std::initializer_list<const char*> kinds) const {
  std::vector<std::string> out;
  for (const auto& r : audit_records_except_bookkeeping()) {
    const std::string type = string_at(r, {"event_type"});
    // An empty kinds list keeps every kind. std::find compares the std::string type with each
    // const char* by content.
    if (kinds.size() != 0 && std::find(kinds.begin(), kinds.end(), type) == kinds.end()) continue;
    std::string line = type + "/" + string_at(r, {"result"});
    const auto& fields = *r.as_object();
    for (const char* key : keys) {
      auto it = fields.find(key);
      // For example, keys {"name"} on {"event_type":"get","result":"ok","name":"A"} gives "get/ok
      // name=" followed by json::dump of the value.
      if (it != fields.end()) line += std::string(" ") + key + "=" + json::dump(it->second);
    }
    out.push_back(line);
  }
  return out;
}

Client::Client(const std::filesystem::path& socket_path) {
  // SOCK_CLOEXEC keeps this descriptor out of any daemon the same test forks later.
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied into the zeroed addr, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect to " + socket_path.string() + " failed: " + std::strerror(errno));
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

void Client::send_raw(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process. Short sends loop over the rest.
    const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are returned before more is read, so one recv carrying several lines serves
    // several calls.
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timed out waiting for a response line");
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or an interruption goes back to the deadline check, which throws once time is
    // up. A closed peer makes poll report readable, and recv then returns 0.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // A partial line without a line feed stays in pending_ when the stream ends.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Client::request(const std::string& json_line) {
  send_raw(json_line + "\n");
  // The next buffered line is taken as the reply, so an earlier reply left unread would be
  // returned here instead.
  auto line = read_line();
  if (!line) throw std::runtime_error("connection closed before a response");
  return *line;
}

json::Value Client::request_json(const std::string& json_line) {
  const std::string line = request(json_line);
  auto v = json::parse(line);
  if (!v) throw std::runtime_error("response is not JSON: " + line);
  return std::move(*v);
}

// Ends the request stream and keeps the read side open for the daemon's reply or close.
void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool Client::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Polls in 50 ms steps. Data that arrives before the close is kept for a later read_line
    // rather than discarded.
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  return false;
}

// An empty path returns v itself. Any non-object or missing key along the way gives nullptr. For
// example, {"data","remaining"} on {"data":{"remaining":3}} returns the 3.
const json::Value* member(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* cur = &v;
  for (const char* key : path) {
    const json::Object* o = cur->as_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    if (it == o->end()) return nullptr;
    cur = &it->second;
  }
  return cur;
}

std::string string_at(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* m = member(v, path);
  const std::string* s = m ? m->as_string() : nullptr;
  // "<absent>" stands for both a missing member and a non-string one.
  return s ? *s : std::string("<absent>");
}

std::string store_request(const std::vector<std::pair<std::string, std::string>>& secrets, std::uint64_t ttl) {
  // The token is 44 characters with one '=': 11 groups give 33 bytes, minus 1 for the padding, so
  // 32. Names and values go through json::write_string, so quotes and control characters are
  // escaped.
  std::string out = "{\"method\":\"store\",\"params\":{\"token\":\"" + std::string(43, 'A') + "=\",\"secrets\":{";
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (i) out += ",";
    json::write_string(out, secrets[i].first);
    out += ":";
    json::write_string(out, secrets[i].second);
  }
  // The first brace closes secrets, and the last two close params and the request.
  out += "},\"ttl\":" + std::to_string(ttl) + "}}";
  return out;
}

}  // namespace zelk::testing
