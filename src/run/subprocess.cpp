#include "run/subprocess.hpp"

#include <string_view>
#include <utility>

#include "run/child_process.hpp"
#include "observe/logging.hpp"
#include "run/sanitize.hpp"
#include "support/utf8.hpp"

namespace zelk {
namespace {

// Why not `sh -c SCRIPT`: a command line is readable by every local user (ps, /proc/PID/cmdline), and the
// script holds secret values. The script travels in SCRIPT_VARIABLE instead (/proc/PID/environ is readable
// only by the daemon's user); the fixed bootstrap moves it into a shell variable, removes it from the
// environment so the commands the script starts never see it, and evaluates it. The script's text begins on
// line 1 of the evaluated string, so the shell's diagnostics count lines as with `sh -c`; dash does add the
// builtin's name to them ("sh: 2: eval: foo: not found" where `sh -c` says "sh: 2: foo: not found").
constexpr std::string_view SCRIPT_VARIABLE = "ZELK_RUN_SCRIPT";
constexpr const char* BOOTSTRAP =
    "__zelk_script=$ZELK_RUN_SCRIPT; unset ZELK_RUN_SCRIPT; eval \"unset __zelk_script; $__zelk_script\"";

ChildCommand shell_launch(std::string& script, std::optional<std::string> working_dir) {
  ChildCommand launch;
  launch.argv = {"sh", "-c", BOOTSTRAP};
  std::string entry;
  entry.reserve(SCRIPT_VARIABLE.size() + 1 + script.size());
  entry.append(SCRIPT_VARIABLE).append("=").append(script);
  launch.extra_env.push_back(std::move(entry));
  launch.working_dir = std::move(working_dir);
  wipe(script);
  return launch;
}

std::string combine(std::string out, std::string err) {
  std::string text = decode_utf8_lossy(std::move(out));
  std::string err_text = decode_utf8_lossy(std::move(err));
  if (!err_text.empty()) text.append("\n[stderr]\n").append(err_text);
  return text;
}

}  // namespace

boost::asio::awaitable<Result<CommandOutput>> run_with_secrets(std::string command, SecretMap secrets,
                                                               std::optional<std::string> working_dir) {
  Result<std::string> script = substitute_secrets(command, secrets);
  if (!script) co_return fail(script.error());
  ZLOG_INFO(Subprocess, "Running command (secrets substituted)");

  ChildCommand launch = shell_launch(*script, std::move(working_dir));  // wipes the script
  Result<ChildExit> exit = co_await run_child(std::move(launch));
  if (!exit) co_return fail("Failed to run command: " + exit.error());

  CommandOutput result{exit->exit_code, combine(std::move(exit->out), std::move(exit->err))};
  sanitize_in_place(result.output, secrets);
  co_return result;
}

}  // namespace zelk
