// Drives the real zelk-daemon binary for end-to-end tests: a private HOME and XDG_RUNTIME_DIR per daemon, its
// standard output and error captured to files, a line client over its socket and a reader for its audit file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace zelk::testing {

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct DaemonOptions {
  // Extra or overriding environment variables; a value of std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path working_dir;  // default: the temporary directory
  bool wait_ready = true;             // wait for the "Daemon listening" line
  mode_t umask = 022;
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  ~Daemon();  // kills the daemon if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  std::filesystem::path socket_path() const { return runtime_dir_ / "zelk.sock"; }
  std::filesystem::path audit_dir() const { return home_ / ".zelk" / "audit"; }

  // Waits until the daemon's standard output holds `text` (true) or the timeout passes (false).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Sends a signal and waits for the exit; returns the exit status (or 128 + signal).
  int signal_and_wait(int sig);
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The audit file's records, parsed (one per line), and the raw lines.
  std::vector<std::string> audit_lines() const;
  std::vector<json::Value> audit_records() const;
  // Records whose event_type is not one of the connection/daemon bookkeeping kinds.
  std::vector<json::Value> audit_records_except_bookkeeping() const;
  // Those records as "kind/result key=value ...", listing the optional fields present in the order of `keys`;
  // only records of the given kinds when `kinds` is not empty.
  std::vector<std::string> audit_summary(std::initializer_list<const char*> keys,
                                         std::initializer_list<const char*> kinds = {}) const;

 private:
  TempDir dir_;
  std::filesystem::path home_, runtime_dir_, stdout_path_, stderr_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A blocking line client on a Unix socket.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket_path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send_raw(const std::string& bytes);
  // One response line without its line feed; std::nullopt when the daemon closed the connection.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends one request line and returns the response line.
  std::string request(const std::string& json_line);
  json::Value request_json(const std::string& json_line);
  void shutdown_write();
  // True when the daemon closes the connection (end of stream) within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Members by path: get(v, "data", "remaining").
const json::Value* member(const json::Value& v, std::initializer_list<const char*> path);
std::string string_at(const json::Value& v, std::initializer_list<const char*> path);

// A request line that stores `secrets` (name, value pairs) with a valid 32-byte token.
std::string store_request(const std::vector<std::pair<std::string, std::string>>& secrets, std::uint64_t ttl = 3600);

}  // namespace zelk::testing
