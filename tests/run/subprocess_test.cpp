#include "run/subprocess.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "observe/logging.hpp"

namespace zelk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using MaybeOutput = std::optional<Result<CommandOutput>>;  // co_spawn needs a default-constructible result

asio::awaitable<MaybeOutput> run_wrapped(std::string command, SecretMap secrets,
                                         std::optional<std::string> working_dir, RunLimits limits = RunLimits()) {
  co_return co_await run_with_secrets(std::move(command), std::move(secrets), std::move(working_dir), limits);
}

// A run's output as a plain string, for comparisons and matchers.
std::string text(const Result<CommandOutput>& result) {
  return std::string(result->output.begin(), result->output.end());
}

// Waits for a started run.
Result<CommandOutput> finish(std::future<MaybeOutput>& run) { return *run.get(); }

// An io_context served by two threads, as the daemon's runtime is.
class Runtime {
 public:
  Runtime() {
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  // Waits for all work to end rather than stopping the workers: a run that finished on the CPU pool leaves that
  // pool's thread holding work on this context for a moment after the run's result is out.
  ~Runtime() {
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }

  std::future<MaybeOutput> start(std::string command, SecretMap secrets = {},
                                 std::optional<std::string> working_dir = std::nullopt, RunLimits limits = RunLimits()) {
    return asio::co_spawn(io_, run_wrapped(std::move(command), std::move(secrets), std::move(working_dir), limits),
                          asio::use_future);
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread threads_[2];
};

Result<CommandOutput> run(std::string command, SecretMap secrets = {},
                          std::optional<std::string> working_dir = std::nullopt, RunLimits limits = RunLimits()) {
  Runtime runtime;
  auto started = runtime.start(std::move(command), std::move(secrets), std::move(working_dir), limits);
  return finish(started);
}

// True once no process has the id `pid` (killed and reaped), within `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// True once every child of this process has been reaped (no zombie, nothing running), within `limit`.
bool no_children_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-run-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

struct ShellCase {
  std::string command;
  int exit_code;
  std::string output;
};

TEST(RunWithSecretsTest, RunsTheScriptAsShDashC) {
  const std::vector<ShellCase> cases = {
      {"echo hi", 0, "hi\n"},
      {"printf hi", 0, "hi"},
      {"", 0, ""},
      {"exit 3", 3, ""},
      {"exit 255", 255, ""},
      {"kill -9 $$", -1, ""},
      {"echo partial; kill -TERM $$", -1, "partial\n"},
      {"echo oops >&2", 0, "\n[stderr]\noops\n"},
      {"echo out; echo err >&2; exit 1", 1, "out\n\n[stderr]\nerr\n"},
      // Standard input is at end-of-file at once.
      {"cat; read line; echo \"read=$?\"", 0, "read=1\n"},
      {"echo \"$0\" $#", 0, "sh 0\n"},
      {"echo one\n\necho two\nexit 4\necho never", 4, "one\ntwo\n"},
      {"cat <<EOF\nsum $((1 + 2))\n  kept\nEOF\necho after", 0, "sum 3\n  kept\nafter\n"},
      {"f() { return 7; }; f; echo $?", 0, "7\n"},
      {"set -e; false; echo unreachable", 1, ""},
      {"trap 'echo bye' EXIT; echo hi", 0, "hi\nbye\n"},
      // Nothing of the delivery is visible to the script or the commands it starts.
      {"set | grep -c zelk_; env | grep -c ZELK_RUN", 1, "0\n0\n"},
      {"printf 'bad \\377 byte \\300\\n'", 0, "bad \xEF\xBF\xBD byte \xEF\xBF\xBD\n"},
      {"printf '\\355\\240\\200' >&2", 0, "\n[stderr]\n\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const ShellCase& c : cases) {
    SCOPED_TRACE(c.command);
    const Result<CommandOutput> result = run(c.command);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(text(result), c.output);
  }
  EXPECT_TRUE(no_children_within(2s));
}

TEST(RunWithSecretsTest, SyntaxErrorsEndTheShellWithStatus2) {
  const Result<CommandOutput> result = run("echo first\nif then\necho never");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 2);
  EXPECT_THAT(text(result), StartsWith("first\n\n[stderr]\nsh: 2: "));
  EXPECT_THAT(text(result), HasSubstr("Syntax error"));
  EXPECT_THAT(text(result), Not(HasSubstr("never")));
}

TEST(RunWithSecretsTest, SubstitutesAndRedactsSecrets) {
  const SecretMap secrets = {{"TOKEN", "tok-123"}, {"QUOTED", "it's $HOME; `x`"}, {"UNUSED", "out"}};
  const Result<CommandOutput> result =
      run("echo $env[TOKEN]; printf '%s\\n' \"$env[TOKEN]-suffix\"; cat <<'EOF'\n$env[QUOTED]\nEOF\necho out",
          secrets);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(result),
            "[REDACTED:TOKEN]\n[REDACTED:TOKEN]-suffix\n[REDACTED:QUOTED]\n[REDACTED:UNUSED]\n");
}

TEST(RunWithSecretsTest, MissingSecretStartsNothing) {
  const std::filesystem::path dir = make_temp_dir();
  const Result<CommandOutput> result = run("touch ran; echo $env[A] $env[NOPE]", {{"A", "a"}}, dir.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Secret not found: NOPE");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  std::filesystem::remove_all(dir);
}

TEST(RunWithSecretsTest, RunsInTheWorkingDirectory) {
  const std::filesystem::path dir = make_temp_dir();
  const Result<CommandOutput> result = run("pwd -P", {}, dir.string());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(result), std::filesystem::canonical(dir).string() + "\n");

  std::ofstream(dir / "file") << "x";
  const std::vector<std::pair<std::string, std::string>> failures = {
      {(dir / "missing").string(), "Failed to run command: No such file or directory (os error 2)"},
      {(dir / "file").string(), "Failed to run command: Not a directory (os error 20)"},
  };
  for (const auto& [working_dir, message] : failures) {
    const Result<CommandOutput> failed = run("echo never", {}, working_dir);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), message);
  }
  std::filesystem::remove_all(dir);
}

TEST(RunWithSecretsTest, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
  // stderr is filled first: a runner that read stdout to its end before touching stderr would hang here.
  constexpr std::size_t size = 64 << 20;
  const Result<CommandOutput> result = run(
      "head -c 67108864 /dev/zero | tr '\\0' e >&2; head -c 67108864 /dev/zero | tr '\\0' o; exit 5");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 5);
  const std::string output = text(result);
  ASSERT_EQ(output.size(), 2 * size + 10);
  EXPECT_EQ(std::count(output.begin(), output.begin() + size, 'o'), static_cast<std::ptrdiff_t>(size));
  EXPECT_EQ(output.compare(size, 10, "\n[stderr]\n"), 0);
  EXPECT_EQ(std::count(output.begin() + size + 10, output.end(), 'e'), static_cast<std::ptrdiff_t>(size));
}

TEST(RunWithSecretsTest, ChildrenInheritNoOtherDescriptor) {
  // A descriptor opened without close-on-exec, and the pipes of a run in progress, must not reach a command.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  Runtime runtime;
  auto busy = runtime.start("sleep 0.5");
  std::this_thread::sleep_for(100ms);
  auto listing = runtime.start("ls /proc/self/fd");
  const Result<CommandOutput> result = finish(listing);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(result), "0\n1\n2\n3\n");  // 3 is ls's own directory handle
  EXPECT_TRUE(finish(busy).ok());
  ::close(stray);
}

// The substituted script holds secret values: it must not be on any command line (world-readable), and no
// command the script starts may receive it.
TEST(RunWithSecretsTest, ScriptStaysOffCommandLinesAndOutOfChildEnvironments) {
  const std::filesystem::path dir = make_temp_dir();
  ASSERT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
  const std::string secret = "s3cr3t-VALUE-4711";
  Runtime runtime;
  auto running = runtime.start(
      ": '$env[TOKEN]'\n"
      "echo $$ > pid.tmp && mv pid.tmp pid\n"
      "read answer < go\n"
      "env; cat /proc/self/environ | tr '\\0' '\\n'; set; ls /proc/self/fd",
      {{"TOKEN", secret}}, dir.string());

  std::string pid;
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(dir / "pid") >> pid;
  }
  ASSERT_FALSE(pid.empty());
  const std::filesystem::path proc = "/proc/" + pid;
  std::stringstream cmdline;
  cmdline << std::ifstream(proc / "cmdline").rdbuf();
  EXPECT_THAT(cmdline.str(), StartsWith(std::string("sh\0-c\0", 6)));
  EXPECT_THAT(cmdline.str(), Not(HasSubstr(secret)));
  // Where the script does live: the shell's own environment block, readable only by its owner.
  struct stat environ_stat {};
  ASSERT_EQ(::stat((proc / "environ").c_str(), &environ_stat), 0);
  EXPECT_EQ(environ_stat.st_mode & 0777, 0400);

  std::ofstream(dir / "go") << "go\n";
  const Result<CommandOutput> result = finish(running);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  // A leaked value would show up redacted.
  EXPECT_THAT(text(result), Not(HasSubstr("[REDACTED:TOKEN]")));
  EXPECT_THAT(text(result), Not(HasSubstr("ZELK_RUN_SCRIPT")));
  EXPECT_THAT(text(result), Not(HasSubstr("__zelk_script")));
  EXPECT_THAT(text(result), HasSubstr("PATH="));  // the inherited environment is passed on
  EXPECT_THAT(text(result), testing::EndsWith("\n0\n1\n2\n3\n"));
  std::filesystem::remove_all(dir);
}

TEST(RunWithSecretsTest, LogsTheRunWithoutTheScript) {
  static auto* const stream = new std::ostringstream;  // the sink outlives the test
  logging::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream));
  ASSERT_TRUE(run("echo $env[A]", {{"A", "log-secret-value"}}).ok());
  EXPECT_THAT(stream->str(), HasSubstr("Running command (secrets substituted)"));
  EXPECT_THAT(stream->str(), Not(HasSubstr("log-secret-value")));
}

TEST(RunWithSecretsTest, CancellingTheCallerDoesNotStopTheRun) {
  Runtime runtime;
  asio::cancellation_signal cancel;
  auto result = asio::co_spawn(runtime.io(), run_wrapped("sleep 0.3; echo finished", {}, std::nullopt),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(100ms);
  asio::post(runtime.io(), [&] { cancel.emit(asio::cancellation_type::all); });
  const Result<CommandOutput> output = finish(result);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(text(output), "finished\n");
}

TEST(RunWithSecretsTest, ChildOfAnAbandonedRunIsReaped) {
  {
    asio::io_context io;
    auto abandoned = asio::co_spawn(io, run_wrapped("sleep 0.3", {}, std::nullopt), asio::use_future);
    io.run_for(100ms);  // started, still sleeping; the io_context then goes away with the run suspended
  }
  EXPECT_TRUE(no_children_within(5s));
}

TEST(RunWithSecretsTest, OutputLimitCountsBothStreamsAndTheResponse) {
  struct Case {
    std::string command;
    std::size_t limit;
    std::string error;  // empty: the run succeeds
  };
  const std::string stopped = "; the command was stopped";
  const std::string encoded = " once redacted and encoded";
  auto over = [](std::size_t limit, const std::string& how) {
    return "Command output exceeded the limit of " + std::to_string(limit) + " bytes (ZELK_RUN_OUTPUT_LIMIT)" + how;
  };
  const std::vector<Case> cases = {
      {"head -c 1000 /dev/zero | tr '\\0' a", 2000, ""},
      {"head -c 1001 /dev/zero | tr '\\0' a", 1000, over(1000, stopped)},
      {"head -c 600 /dev/zero | tr '\\0' a; head -c 600 /dev/zero | tr '\\0' b >&2", 1000, over(1000, stopped)},
      // Within the limit as printed, over it once framed as a response (or escaped: NUL becomes \u0000).
      {"head -c 1000 /dev/zero | tr '\\0' a", 1000, over(1000, encoded)},
      {"head -c 500 /dev/zero", 2000, over(2000, encoded)},
      // Redaction makes it longer: a one-character value becomes a marker.
      {"head -c 500 /dev/zero | tr '\\0' x", 2000, over(2000, encoded)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunLimits limits;
    limits.output_bytes = c.limit;
    const Result<CommandOutput> result = run(c.command, {{"X", "x"}}, std::nullopt, limits);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(text(result), std::string(1000, 'a'));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(RunWithSecretsTest, OutputLimitKillsTheWholeProcessGroup) {
  const std::filesystem::path dir = make_temp_dir();
  RunLimits limits;
  limits.output_bytes = 1 << 20;
  // An endless printer in the background and one in the foreground.
  const Result<CommandOutput> result =
      run("echo $$ > sh.pid; yes background & echo $! > bg.pid; yes", {}, dir.string(), limits);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Command output exceeded the limit of 1048576 bytes (ZELK_RUN_OUTPUT_LIMIT); the command was stopped");
  const pid_t shell = read_pid(dir / "sh.pid");
  const pid_t background = read_pid(dir / "bg.pid");
  ASSERT_GT(shell, 0);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(gone_within(background, 5s));
  EXPECT_TRUE(gone_within(-shell, 5s));  // the process group itself
  std::filesystem::remove_all(dir);
}

TEST(RunWithSecretsTest, TimeLimitKillsTheCommandAndItsBackgroundChild) {
  const std::filesystem::path dir = make_temp_dir();
  RunLimits limits;
  limits.time = 300ms;
  // The background child keeps the output pipes open: without the kill the run would wait for it.
  const Result<CommandOutput> result =
      run("sleep 60 & echo $! > bg.pid; echo started; sleep 60", {}, dir.string(), limits);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Command timed out after 0.3 seconds (ZELK_RUN_TIMEOUT); the command was stopped");
  const pid_t background = read_pid(dir / "bg.pid");
  ASSERT_GT(background, 0);
  EXPECT_TRUE(gone_within(background, 5s));

  // Commands that finish in time are untouched by the limit.
  const Result<CommandOutput> quick = run("echo done", {}, std::nullopt, limits);
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ(text(quick), "done\n");
  std::filesystem::remove_all(dir);
}

TEST(RunWithSecretsTest, OversizedScriptStartsNothing) {
  const std::filesystem::path dir = make_temp_dir();
  const Result<CommandOutput> result =
      run("touch started; : $env[BIG]", {{"BIG", std::string(max_script_size(), 'v')}}, dir.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Command too long after substitution: " + std::to_string(max_script_size() + 17) +
                                " bytes (the limit for one shell script is 131055 bytes)");
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
  // The largest script that fits still runs.
  const Result<CommandOutput> largest =
      run(": $env[BIG]; echo ran", {{"BIG", std::string(max_script_size() - 18, 'v')}});
  ASSERT_TRUE(largest.ok()) << largest.error();
  EXPECT_EQ(text(largest), "ran\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk
