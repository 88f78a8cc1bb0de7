#include "run/subprocess.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "json/writer.hpp"
#include "observe/logging.hpp"
#include "run/child_process.hpp"
#include "run/cpu_pool.hpp"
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

// Outputs up to this size are finished on the worker that read them; larger ones on the CPU pool.
constexpr std::size_t INLINE_OUTPUT = 64 * 1024;
// Room for the response's fixed text around the encoded output.
constexpr std::size_t RESPONSE_FRAME = 64;

ChildCommand shell_launch(WipedString& script, std::optional<std::string> working_dir, const RunLimits& limits) {
  ChildCommand launch;
  launch.argv = {"sh", "-c", BOOTSTRAP};
  WipedString entry;
  entry.reserve(SCRIPT_VARIABLE.size() + 1 + script.size());
  entry.append(SCRIPT_VARIABLE).append("=").append(script);
  launch.extra_env.push_back(std::move(entry));
  launch.working_dir = std::move(working_dir);
  launch.output_limit = limits.output_bytes;
  launch.time_limit = limits.time;
  wipe(script);
  return launch;
}

std::string output_limit_error(std::size_t limit, std::string_view what) {
  return "Command output exceeded the limit of " + std::to_string(limit) + " bytes (ZELK_RUN_OUTPUT_LIMIT)" +
         std::string(what);
}

std::string time_limit_error(std::chrono::milliseconds limit) {
  const double seconds = static_cast<double>(limit.count()) / 1000.0;
  std::string text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return "Command timed out after " + text + " seconds (ZELK_RUN_TIMEOUT); the command was stopped";
}

// Decoding, combining and redaction of a finished command's output. The redacted text, and the response line
// that will carry it, must stay within the output limit: memory follows the limit, never the content.
Result<CommandOutput> finish_output(ChildExit& exit, const SecretMap& secrets, std::size_t limit) {
  WipedString text = decode_utf8_lossy(std::move(exit.out));
  WipedString err = decode_utf8_lossy(std::move(exit.err));
  if (!err.empty()) {
    constexpr std::string_view separator = "\n[stderr]\n";
    text.reserve(text.size() + separator.size() + err.size());
    text.append(separator).append(err);
    wipe(err);
  }
  // Escaping at most sextuples a byte: the exact encoded size is only counted when that bound could pass the limit.
  const auto encoded_too_large = [&] {
    return text.size() * 6 + 2 + RESPONSE_FRAME > limit && json::string_size(text) + RESPONSE_FRAME > limit;
  };
  if (!redact_output(text, secrets, limit) || encoded_too_large()) {
    wipe(text);
    return fail(output_limit_error(limit, " once redacted and encoded"));
  }
  return CommandOutput{exit.exit_code, std::move(text)};
}

}  // namespace

std::size_t max_script_size() { return KERNEL_STRING_LIMIT - 1 - SCRIPT_VARIABLE.size() - 1; }

boost::asio::awaitable<Result<CommandOutput>> run_with_secrets(std::string command, SecretMap secrets,
                                                               std::optional<std::string> working_dir,
                                                               RunLimits limits) {
  Result<WipedString> script = substitute_secrets(command, secrets, max_script_size());
  if (!script) co_return fail(script.error());
  ZLOG_INFO(Subprocess, "Running command (secrets substituted)");

  ChildCommand launch = shell_launch(*script, std::move(working_dir), limits);  // wipes the script
  Result<ChildExit> exit = co_await run_child(std::move(launch));
  if (!exit) co_return fail("Failed to run command: " + exit.error());
  switch (exit->stopped) {
    case ChildExit::Stop::OutputLimit:
      co_return fail(output_limit_error(limits.output_bytes, "; the command was stopped"));
    case ChildExit::Stop::TimeLimit: co_return fail(time_limit_error(*limits.time)); break;
    case ChildExit::Stop::None: break;
  }
  if (exit->out.size() + exit->err.size() <= INLINE_OUTPUT) {
    co_return finish_output(*exit, secrets, limits.output_bytes);
  }
  auto finish = [finished = std::move(*exit), secrets = std::move(secrets),
                 limit = limits.output_bytes]() mutable { return finish_output(finished, secrets, limit); };
  co_return co_await on_cpu_pool(std::move(finish));
}

}  // namespace zelk
