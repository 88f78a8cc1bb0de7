/*
 * Finds the Windows user as WSL sees it, runs the Windows companion program and PowerShell as
 * child processes, and captures what they print. run_blocking_child opens two close-on-exec pipes,
 * spawns the program with the inherited environment, closes the parent's write ends, reads both
 * pipes together with poll and then reaps the child. ChildResult and ScriptRun wipe their captured
 * text when destroyed. detect_windows_user tries USERPROFILE first and falls back to listing the
 * users directory. The companion path is rebuilt from that lookup on every run_probe call, so
 * check_hello_available and verify_windows_hello each repeat the whole lookup.
 */
#include "windows/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "support/os_error.hpp"
#include "support/secrets.hpp"
#include "support/spawn_setup.hpp"
#include "support/utf8.hpp"
#include "support/unique_fd.hpp"

// The parent's own environment, passed to posix_spawn unchanged.
extern char** environ;

namespace zelk {
namespace {

// Appended to the user's directory, so user "ana" gives "/mnt/c/Users/ana" followed by this
// suffix; PROBE_NAME then follows it.
constexpr std::string_view APP_DATA_SUFFIX = "/AppData/Roaming/Velmora";
constexpr std::string_view PROBE_NAME = "/PresenceProbe.exe";

// Reads both pipes to their ends. The stack buffer may hold key bytes: cleansed before returning.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  char buffer[16384];
  out.reserve(4096);  // a key fits without the string reallocating (and leaving a copy behind)
  // Both pipes are read at once so that a child blocked on a full error pipe cannot stall a wait
  // on its output pipe.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    // A timeout of -1 waits without limit. EINTR retries the poll; any other poll failure stops
    // reading and keeps what was captured so far.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished stream is marked by fd -1. poll ignores negative descriptors, so that slot
      // never reports events again.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
}

// Retries waitpid on EINTR. It is false on any other wait failure, on death by a signal, and on a
// non-zero exit code.
bool waited_zero(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool has_metadata(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool excluded_user_dir(std::string_view name) {
  return name == "Public" || name == "Default" || name == "All Users" || name == "Default User" ||
         (!name.empty() && name.front() == '.');
}

// A name goes into paths unchanged; one that could climb out of /mnt/c/Users is no user name.
bool safe_user_name(std::string_view name) {
  // Refuses any name containing "/" or "..": a USERPROFILE ending in "\.." is refused, and so is
  // "a..b".
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

std::string app_data_dir(const std::string& user) {
  return std::string(WINDOWS_USERS_DIR) + "/" + user + std::string(APP_DATA_SUFFIX);
}

Result<std::string> user_from_listing() {
  DIR* dir = ::opendir(WINDOWS_USERS_DIR);
  if (dir == nullptr) return fail(NO_WINDOWS_USER);
  std::vector<std::string> candidates;
  while (true) {
    // A readdir error and the end of the directory both end the scan here.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string name = decode_utf8_lossy(std::string(entry->d_name));
    if (name == "." || name == ".." || excluded_user_dir(name)) continue;
    candidates.push_back(std::move(name));
  }
  ::closedir(dir);
  // Exactly one candidate is taken without checking anything. With several, the first in listing
  // order whose data directory exists wins; if none has one, the result is NO_WINDOWS_USER.
  if (candidates.size() == 1) return std::move(candidates.front());
  for (std::string& name : candidates) {
    if (has_metadata(app_data_dir(name))) return std::move(name);
  }
  return fail(NO_WINDOWS_USER);
}

// Starts the companion program and returns its decoded standard output.
Result<std::string> run_probe() {
  Result<std::string> path = get_windows_hello_auth_path();
  if (!path) return fail(path.error());
  if (!has_metadata(*path)) return fail("PresenceProbe.exe not found. Install the Velmora app first.");
  Result<ChildResult> ran = run_blocking_child({*path});
  if (!ran) return fail("Failed to run PresenceProbe: " + ran.error());
  return decode_utf8_lossy(std::move(ran->out));
}

}  // namespace

ChildResult::~ChildResult() {
  wipe(out);
  wipe(err);
}

ScriptRun::~ScriptRun() { wipe(text); }

Result<ChildResult> run_blocking_child(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int err_pipe[2];
  // With close-on-exec, the original pipe descriptors do not survive exec; the child gets only
  // what the spawn setup puts on its standard streams.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  // UniqueFd closes both ends on every early return below.
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  if (const int rc = setup.configure(out_write.get(), err_write.get(), SpawnOptions{}); rc != 0) {
    return fail(os_error_text(rc));
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The const_cast is needed because posix_spawn takes char* const[]. The pointers point into
  // `argv`, which outlives the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno. args[0] is used as a path, with
  // no PATH search.
  if (const int rc = ::posix_spawn(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ); rc != 0) {
    return fail(os_error_text(rc));
  }
  // The parent must close its write ends, or drain would never see end of file and would block
  // after the child exits.
  out_write.reset();
  err_write.reset();
  ChildResult result;
  // The pipes are drained before waiting, because a child blocked on a full pipe would never exit.
  drain(out_read.get(), err_read.get(), result.out, result.err);
  result.exited_zero = waited_zero(pid);
  return result;
}

Result<std::string> detect_windows_user() {
  // "C:\Users\ana" yields "ana". A value with no backslash is used whole. A trailing backslash
  // leaves an empty last piece, which falls through to the directory listing.
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && valid_utf8(profile)) {
    const std::string_view value(profile);
    const std::size_t slash = value.rfind('\\');
    const std::string_view last = slash == std::string_view::npos ? value : value.substr(slash + 1);
    if (!last.empty()) {
      // A refused name fails outright; the listing is not tried.
      if (!safe_user_name(last)) return fail(NO_WINDOWS_USER);
      return std::string(last);
    }
  }
  return user_from_listing();
}

Result<std::string> get_windows_hello_auth_path() {
  Result<std::string> user = detect_windows_user();
  if (!user) return fail(user.error());
  return app_data_dir(*user) + std::string(PROBE_NAME);
}

Result<bool> check_hello_available() {
  Result<std::string> out = run_probe();
  if (!out) return fail(out.error());
  return out->find("Windows Hello is available") != std::string::npos || out->find("SUCCESS") != std::string::npos;
}

Result<void> verify_windows_hello() {
  Result<std::string> out = run_probe();
  if (!out) return fail(out.error());
  if (out->find("SUCCESS") == std::string::npos) return fail("Windows Hello authentication failed or cancelled");
  return {};
}

ScriptRun run_powershell_script(const std::string& script) {
  // The script travels as a single argument, so no shell quoting applies to it.
  Result<ChildResult> ran = run_blocking_child({POWERSHELL_PATH, "-ExecutionPolicy", "Bypass", "-Command", script});
  if (!ran) return {ScriptRun::Outcome::NotStarted, ran.error()};
  if (!ran->exited_zero) return {ScriptRun::Outcome::Failed, decode_utf8_lossy(std::move(ran->err))};
  return {ScriptRun::Outcome::Succeeded, decode_utf8_lossy(std::move(ran->out))};
}

}  // namespace zelk
