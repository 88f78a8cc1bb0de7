// The Windows host as WSL shows it: the Windows user's name, the desktop application's companion program
// (Windows Hello) and Windows PowerShell, all under the fixed drive "/mnt/c". Every call derives its paths
// afresh and blocks until the Windows program has ended (no time limit): callers run these on the daemon's
// pool for blocking work, never on an I/O worker. Nothing here logs or audits.
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"

namespace zelk {

inline constexpr const char* WINDOWS_USERS_DIR = "/mnt/c/Users";
inline constexpr const char* POWERSHELL_PATH = "/mnt/c/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
inline constexpr const char* NO_WINDOWS_USER = "Could not detect Windows username. Set USERPROFILE environment variable.";

// The Windows user: the last backslash-separated piece of USERPROFILE, else the one candidate under
// /mnt/c/Users (excluded names dropped, listing order), else the first candidate with the application's data
// directory. A name holding "/" or ".." is refused (NO_WINDOWS_USER): it would lead outside /mnt/c/Users.
Result<std::string> detect_windows_user();

// "/mnt/c/Users/{user}/AppData/Roaming/Velmora/PresenceProbe.exe"; whether it exists is not checked.
Result<std::string> get_windows_hello_auth_path();

// Runs the companion program: true when its output holds "Windows Hello is available" or "SUCCESS".
Result<bool> check_hello_available();

// Runs the companion program: success when its output holds "SUCCESS", otherwise
// "Windows Hello authentication failed or cancelled".
Result<void> verify_windows_hello();

// What running one PowerShell script gave. `text` is the OS error (NotStarted), the standard error (Failed)
// or the standard output (Succeeded), lossily decoded, untrimmed; it is wiped on destruction (it may be a key).
struct ScriptRun {
  enum class Outcome { NotStarted, Failed, Succeeded };
  Outcome outcome = Outcome::NotStarted;
  std::string text;

  ScriptRun() = default;
  ScriptRun(Outcome o, std::string t) : outcome(o), text(std::move(t)) {}
  ScriptRun(ScriptRun&&) noexcept = default;
  ScriptRun& operator=(ScriptRun&&) noexcept = default;
  ~ScriptRun();
};

// Starts POWERSHELL_PATH with "-ExecutionPolicy", "Bypass", "-Command" and `script` as one argument (no shell),
// standard input empty, both output streams captured. Exit code 0 is success; anything else (a signal too) fails.
ScriptRun run_powershell_script(const std::string& script);

// A finished child: its output streams as bytes, and whether it exited normally with code 0.
struct ChildResult {
  bool exited_zero = false;
  std::string out;
  std::string err;

  ChildResult() = default;
  ChildResult(ChildResult&&) noexcept = default;
  ChildResult& operator=(ChildResult&&) noexcept = default;
  ~ChildResult();
};

// Runs `argv` (argv[0] a path, not looked up in PATH) with standard input on /dev/null and standard output and
// error captured, inheriting the environment and the working directory, and waits for it. Fails with the OS
// error text when it cannot be started. Descriptors other than 0-2 never reach the child.
Result<ChildResult> run_blocking_child(const std::vector<std::string>& argv);

}  // namespace zelk
