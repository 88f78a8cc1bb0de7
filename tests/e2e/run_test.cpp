// The run request through the real daemon: output and exit codes on the wire, substitution, redaction and
// scope, refusals, its audit records, and runs that overlap other requests or outlive their client.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "daemon_fixture.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

std::string quoted(const std::string& text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// more_params is spliced in raw after the command and must begin with a comma. For example,
// ",\"scope\":[\"A\"]" gives {"command":"…","scope":["A"]}.
std::string run_request(const std::string& command, const std::string& more_params = "") {
  return "{\"method\":\"run\",\"params\":{\"command\":" + quoted(command) + more_params + "}}";
}

// This is the full success line, with exit_code before output, because tests compare whole lines.
std::string ran(int exit_code, const std::string& output) {
  return "{\"success\":true,\"data\":{\"exit_code\":" + std::to_string(exit_code) + ",\"output\":" + quoted(output) +
         "}}";
}

std::string refused(const std::string& message) { return "{\"success\":false,\"error\":" + quoted(message) + "}"; }

// True when a response line (or the end of the stream) is waiting on the client's socket.
bool answer_pending(const Client& client) {
  // A zero timeout makes poll return at once, so this reports only what has already arrived. An
  // error from poll, which returns -1, reads as nothing pending.
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The condition is checked every 10 ms until the deadline, then once more, so a condition that
// becomes true at the last moment still passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class RunRequests : public ::testing::Test {
 protected:
  Daemon daemon;
  Client client{daemon.socket_path()};
  // This holds every value passed to store. Values are never removed on clear, so TearDown checks
  // everything stored during the test.
  std::vector<std::string> stored_values_;

  // Every test ends by checking that no value it stored reached the audit file or the daemon's output.
  void TearDown() override {
    // When the test has failed, both daemon streams are printed to help diagnose it.
    if (HasFailure()) std::cerr << "daemon stdout:\n" << daemon.stdout_text() << "\nstderr:\n" << daemon.stderr_text();
    std::string audit;
    for (const auto& line : daemon.audit_lines()) audit += line + "\n";
    const std::string log = daemon.stdout_text() + daemon.stderr_text();
    for (const auto& value : stored_values_) {
      // An empty value is skipped, because find would match it at position 0 in any text.
      if (value.empty()) continue;
      EXPECT_EQ(audit.find(value), std::string::npos) << "value " << value << " in the audit file:\n" << audit;
      EXPECT_EQ(log.find(value), std::string::npos) << "value " << value << " in the daemon's log:\n" << log;
    }
  }

  void store(const std::vector<std::pair<std::string, std::string>>& secrets, std::uint64_t ttl = 3600) {
    // Values are recorded before the request, so they are checked even if the store fails.
    for (const auto& entry : secrets) stored_values_.push_back(entry.second);
    ASSERT_EQ(client.request(store_request(secrets, ttl)), "{\"success\":true}");
  }

  bool session_active() {
    const json::Value status = client.request_json("{\"method\":\"status\"}");
    const json::Value* active = member(status, {"data", "active"});
    // A missing "active" field or one that is not a boolean reads as no session.
    return active != nullptr && active->as_bool() != nullptr && *active->as_bool();
  }

  std::string run(const std::string& command, const std::string& more_params = "") {
    return client.request(run_request(command, more_params));
  }

  // The run records only, as "kind/result key=value ..." with every optional field present, in record order.
  std::vector<std::string> run_audit() {
    return daemon.audit_summary({"command", "error", "secret_count", "secret_name", "ttl", "client_id", "exit_code"},
                                {"command_run", "command_error"});
  }
};

TEST_F(RunRequests, AnswersExitCodeAndCombinedOutput) {
  store({{"TOKEN", "tok-5f3a9c"}});
  // Each case gives a command, its exit code and its combined output. When stderr is non-empty, it
  // follows stdout after "\n[stderr]\n", even if stdout is empty. A shell killed by a signal
  // reports -1 along with what it printed before. Each invalid byte becomes one replacement
  // character, so \300\200 gives two.
  const struct {
    std::string command;
    int exit_code;
    std::string output;
  } cases[] = {
      {"echo hi", 0, "hi\n"},
      {"printf hi", 0, "hi"},
      {"echo oops >&2", 0, "\n[stderr]\noops\n"},
      {"echo out; echo err >&2; exit 3", 3, "out\n\n[stderr]\nerr\n"},
      {"exit 255", 255, ""},
      {"echo partial; kill -9 $$", -1, "partial\n"},
      {"", 0, ""},
      {"cat; echo \"read=$?\"", 0, "read=0\n"},  // standard input is at its end at once
      // The daemon ignores SIGPIPE for itself; commands get it back at its default (bit 13 of SigIgn clear).
      {"m=$(sed -n 's/^SigIgn:.//p' /proc/self/status); echo $((0x$m & 0x1000))", 0, "0\n"},
      {"printf 'a\\377b\\300\\200c'", 0, "a" + REPLACEMENT + "b" + REPLACEMENT + REPLACEMENT + "c"},
      // Each stream is decoded on its own: a character split across them is two invalid sequences.
      {"printf '\\342\\202'; printf '\\254' >&2", 0, REPLACEMENT + "\n[stderr]\n" + REPLACEMENT},
      // What the wire must escape, and raw UTF-8 that it must not.
      {"printf '\\342\\202\\254 \"quoted\\\\\" \\t\\001'", 0, "\xE2\x82\xAC \"quoted\\\" \t\x01"},
  };
  std::vector<std::string> expected_audit;
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command), ran(c.exit_code, c.output)) << c.command;
    // Every case is a success record with secret_count=1, the one stored secret, including the
    // empty command and the killed shell.
    expected_audit.push_back("command_run/success command=" + quoted(c.command) +
                             " secret_count=1 exit_code=" + std::to_string(c.exit_code));
  }
  EXPECT_EQ(run_audit(), expected_audit);
}

TEST_F(RunRequests, SubstitutesValuesAndRedactsThemFromBothStreams) {
  store({{"API_KEY", "k-7Qx93Lw"}, {"DB PASS", "p@ss w0rd!"}, {"EMPTY", ""}});
  // The shell receives the values verbatim (lengths and comparisons see them), the client only the markers.
  EXPECT_EQ(run("printf %s \"$env[API_KEY]\" | wc -c; test \"$env[DB PASS]\" = \"p@ss $(echo w0rd!)\" && echo same"),
            ran(0, "9\nsame\n"));
  // The reference inside single quotes is still replaced, and the output shows its marker. So
  // substitution happens in the command text before the shell parses it.
  EXPECT_EQ(run("echo \"$env[API_KEY]\"; printf '%s' '$env[DB PASS]' >&2; exit 2"),
            ran(2, "[REDACTED:API_KEY]\n\n[stderr]\n[REDACTED:DB PASS]"));
  // A value the command computes rather than substitutes is redacted all the same; an empty value never is.
  EXPECT_EQ(run("printf 'k-7Q%s|%s|' x93Lw \"$env[EMPTY]\""), ran(0, "[REDACTED:API_KEY]||"));
  // The audit keeps the command text as sent, with the $env[...] references unexpanded.
  // secret_count=3 counts every stored secret, the empty one included.
  EXPECT_EQ(run_audit(), (std::vector<std::string>{
                             "command_run/success command=\"printf %s \\\"$env[API_KEY]\\\" | wc -c; test "
                             "\\\"$env[DB PASS]\\\" = \\\"p@ss $(echo w0rd!)\\\" && echo same\" secret_count=3 exit_code=0",
                             "command_run/success command=\"echo \\\"$env[API_KEY]\\\"; printf '%s' '$env[DB PASS]' "
                             ">&2; exit 2\" secret_count=3 exit_code=2",
                             "command_run/success command=\"printf 'k-7Q%s|%s|' x93Lw \\\"$env[EMPTY]\\\"\" "
                             "secret_count=3 exit_code=0",
                         }));
}

// Nothing runs when a reference is missing, so the marker file is never created. The error names
// ALSO_NOPE, not the first missing reference NOPE.
TEST_F(RunRequests, MissingSecretRunsNothing) {
  store({{"A", "alpha-41c7"}});
  const std::filesystem::path marker = daemon.home() / "marker";
  const std::string command = "touch " + marker.string() + "; echo $env[A] $env[NOPE] $env[ALSO_NOPE]";
  EXPECT_EQ(run(command), refused("Secret not found: ALSO_NOPE"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(run_audit(), (std::vector<std::string>{"command_error/failure command=" + quoted(command) +
                                                   " error=\"Secret not found: ALSO_NOPE\""}));
}

TEST_F(RunRequests, ScopeNarrowsWhatIsSubstitutedAndRedacted) {
  store({{"A", "alpha-41c7"}, {"B", "bravo-92d1"}, {"C", "charlie-07e3"}});
  const std::string prints_all = "printf alpha-%s_bravo-%s_charlie-%s 41c7 92d1 07e3";
  // Scope names that are not stored, like MISSING, are ignored, and duplicates count once, so
  // C,A,C gives 2. Secrets outside the scope are neither substituted nor redacted. An empty scope
  // leaves none, while no scope at all uses every secret. secret_count in each tail is the number
  // of stored secrets in scope.
  const struct {
    std::string scope;
    std::string command;
    std::string response;
    std::string audit_tail;
  } cases[] = {
      {"", prints_all, ran(0, "[REDACTED:A]_[REDACTED:B]_[REDACTED:C]"), " secret_count=3 exit_code=0"},
      {",\"scope\":[\"A\",\"MISSING\"]", "echo $env[A]; " + prints_all,
       ran(0, "[REDACTED:A]\n[REDACTED:A]_bravo-92d1_charlie-07e3"), " secret_count=1 exit_code=0"},
      {",\"scope\":[\"C\",\"A\",\"C\"]", prints_all, ran(0, "[REDACTED:A]_bravo-92d1_[REDACTED:C]"),
       " secret_count=2 exit_code=0"},
      {",\"scope\":[\"A\",\"MISSING\"]", "echo $env[B]", refused("Secret not found: B"),
       " error=\"Secret not found: B\""},
      {",\"scope\":[]", "echo $env[A]", refused("Secret not found: A"), " error=\"Secret not found: A\""},
      {",\"scope\":[]", prints_all, ran(0, "alpha-41c7_bravo-92d1_charlie-07e3"), " secret_count=0 exit_code=0"},
  };
  std::vector<std::string> expected_audit;
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command, c.scope), c.response) << c.scope << " " << c.command;
    // A case counts as refused when its expected response has "success":false, and that choice
    // decides the record kind.
    const bool failed = c.response.find("\"success\":false") != std::string::npos;
    expected_audit.push_back((failed ? "command_error/failure" : "command_run/success") +
                             std::string(" command=") + quoted(c.command) + c.audit_tail);
  }
  EXPECT_EQ(run_audit(), expected_audit);
}

// A command that spells a stored value out is recorded with that value masked, whichever scope the run has.
TEST_F(RunRequests, AuditedCommandMasksEveryValueTheSessionHolds) {
  store({{"API", "sk-live-abc123"}, {"B", "bravo-92d1"}});
  EXPECT_EQ(run("echo sk-live-abc123"), ran(0, "[REDACTED:API]\n"));
  // Only B is redacted in the output, but the audited command also masks the API value, which is
  // outside the scope.
  EXPECT_EQ(run("echo sk-live-abc123 bravo-92d1", ",\"scope\":[\"B\"]"), ran(0, "sk-live-abc123 [REDACTED:B]\n"));
  // With no stored secret in scope, the output is left as printed, but the audit still masks the
  // value.
  EXPECT_EQ(run("echo sk-live-abc123; exit 3", ",\"scope\":[\"MISSING\"]"), ran(3, "sk-live-abc123\n"));
  // A refused run also has its command masked in the audit.
  EXPECT_EQ(run("echo sk-live-abc123 $env[NOPE]"), refused("Secret not found: NOPE"));
  EXPECT_EQ(run_audit(),
            (std::vector<std::string>{
                "command_run/success command=\"echo [REDACTED:API]\" secret_count=2 exit_code=0",
                "command_run/success command=\"echo [REDACTED:API] [REDACTED:B]\" secret_count=1 exit_code=0",
                "command_run/success command=\"echo [REDACTED:API]; exit 3\" secret_count=0 exit_code=3",
                "command_error/failure command=\"echo [REDACTED:API] $env[NOPE]\" error=\"Secret not found: NOPE\"",
            }));
}

TEST_F(RunRequests, WorkingDirectory) {
  store({{"A", "alpha-41c7"}});
  // The space in the directory name checks that the working directory is passed as a single path.
  const std::filesystem::path dir = daemon.home() / "work dir";
  std::filesystem::create_directories(dir);
  std::ofstream(daemon.home() / "plain-file") << "x";
  EXPECT_EQ(run("pwd", ",\"working_dir\":" + quoted(dir.string())), ran(0, dir.string() + "\n"));
  const struct {
    std::string working_dir;
    std::string error;
  } failures[] = {
      {(daemon.home() / "missing").string(), "Failed to run command: No such file or directory (os error 2)"},
      {(daemon.home() / "plain-file").string(), "Failed to run command: Not a directory (os error 20)"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(run("echo hi", ",\"working_dir\":\"" + f.working_dir + "\""), refused(f.error)) << f.working_dir;
  }
  // The refusal records carry no secret_count or exit_code.
  EXPECT_EQ(run_audit(), (std::vector<std::string>{
                             "command_run/success command=\"pwd\" secret_count=1 exit_code=0",
                             "command_error/failure command=\"echo hi\" error=\"" + failures[0].error + "\"",
                             "command_error/failure command=\"echo hi\" error=\"" + failures[1].error + "\"",
                         }));
}

TEST_F(RunRequests, RefusedWithoutAnActiveSession) {
  const std::filesystem::path marker = daemon.home() / "marker";
  const std::string command = "touch " + marker.string();
  const std::string refusal = refused("No active session - authenticate first");
  EXPECT_EQ(run(command), refusal);  // never stored

  store({{"A", "alpha-41c7"}});
  ASSERT_EQ(client.request("{\"method\":\"clear\"}"), "{\"success\":true}");
  EXPECT_EQ(run(command), refusal);  // cleared

  // A TTL of 1 second lets the session expire during the test.
  store({{"A", "alpha-41c7"}}, 1);
  ASSERT_TRUE(daemon.wait_for_output("Session expired"));  // the expiry wipe: the TTL has run out
  EXPECT_EQ(run(command), refusal);  // expired

  EXPECT_FALSE(std::filesystem::exists(marker));
  // A refusal for a missing session is recorded as command_run with result failure. Its error is
  // shorter than the client's message and has no secret_count.
  const std::string record =
      "command_run/failure command=\"touch " + marker.string() + "\" error=\"No active session\"";
  EXPECT_EQ(run_audit(), (std::vector<std::string>{record, record, record}));
}

TEST_F(RunRequests, LargeOutputOnBothStreamsAtOnce) {
  store({{"A", "alpha-41c7"}});
  // Both writers run at once, so a runner that drained one stream before the other would stall on a full pipe.
  constexpr std::size_t HALF = 32 * 1024 * 1024;
  // The first pipeline runs in the background on stdout, while the second writes to stderr in the
  // foreground. After wait, the redacted value is echoed to stderr.
  const std::string command = "head -c " + std::to_string(HALF) + " /dev/zero | tr '\\0' a & head -c " +
                              std::to_string(HALF) + " /dev/zero | tr '\\0' b >&2; wait; echo $env[A] >&2";
  const json::Value response = client.request_json(run_request(command));
  // "<absent>" is what string_at returns for a missing member, so the response must have no error.
  ASSERT_EQ(string_at(response, {"error"}), "<absent>");
  const std::string& output = *member(response, {"data", "output"})->as_string();
  const std::string separator = "\n[stderr]\n";
  const std::string tail = "[REDACTED:A]\n";
  // The expected size is 2 × 33554432 plus 10 bytes of separator plus 13 bytes of tail, which is
  // 67108887.
  ASSERT_EQ(output.size(), HALF + separator.size() + HALF + tail.size());
  EXPECT_EQ(static_cast<std::size_t>(std::count(output.begin(), output.begin() + HALF, 'a')), HALF);
  EXPECT_EQ(output.compare(HALF, separator.size(), separator), 0);
  EXPECT_EQ(static_cast<std::size_t>(std::count(output.begin() + HALF + separator.size(), output.end() - tail.size(),
                                                'b')),
            HALF);
  EXPECT_EQ(output.compare(output.size() - tail.size(), tail.size(), tail), 0);
  EXPECT_EQ(*member(response, {"data", "exit_code"})->as_uint(), 0u);
  // The daemon is still serving.
  EXPECT_TRUE(session_active());
}

TEST_F(RunRequests, OtherConnectionsProceedWhileARunSleeps) {
  store({{"TOKEN", "first-4b2e"}});
  Client runner(daemon.socket_path());
  // send_raw writes the request without waiting for an answer, and the newline ends the request
  // line.
  runner.send_raw(run_request("sleep 2; echo $env[TOKEN]; printf 'second-%s' 8d6f") + "\n");
  // The log line shows the run has started before the other requests are sent.
  ASSERT_TRUE(daemon.wait_for_output("Running command (secrets substituted)"));

  // A reader, a writer that clears the session and a new store, all answered while the command still runs.
  EXPECT_TRUE(session_active());
  EXPECT_EQ(client.request("{\"method\":\"clear\"}"), "{\"success\":true}");
  store({{"TOKEN", "second-8d6f"}});
  // The run's answer must not have arrived yet, which proves the other three requests were
  // answered during the sleep.
  EXPECT_FALSE(answer_pending(runner)) << "the run ended before the other requests were answered";

  // The run substitutes and redacts with the secrets it copied at its start.
  EXPECT_EQ(runner.read_line(), ran(0, "[REDACTED:TOKEN]\nsecond-8d6f"));
  EXPECT_EQ(run_audit(), (std::vector<std::string>{"command_run/success command=\"sleep 2; echo $env[TOKEN]; printf "
                                                   "'second-%s' 8d6f\" secret_count=1 exit_code=0"}));
}

TEST_F(RunRequests, ClientThatLeavesMidRunDoesNotStopIt) {
  store({{"A", "alpha-41c7"}});
  const std::filesystem::path marker = daemon.home() / "finished";
  const std::string command = "sleep 2; touch " + marker.string() + "; echo $env[A]";
  {
    Client leaver(daemon.socket_path());
    leaver.send_raw(run_request(command) + "\n");
    ASSERT_TRUE(daemon.wait_for_output("Running command (secrets substituted)"));
  }  // closed while the command sleeps
  EXPECT_TRUE(session_active());
  // The sleep has not ended yet, so the marker file does not exist at this point.
  EXPECT_FALSE(std::filesystem::exists(marker));

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); })) << "the command did not run to its end";
  // The record is written only when the command ends, so the test waits for it rather than reading
  // it once.
  ASSERT_TRUE(eventually([&] { return run_audit().size() == 1; }));
  EXPECT_EQ(run_audit(), (std::vector<std::string>{"command_run/success command=\"sleep 2; touch " +
                                                   marker.string() + "; echo $env[A]\" secret_count=1 exit_code=0"}));
  // The shell was reaped: the daemon has no child left, not even a zombie.
  EXPECT_TRUE(eventually([&] {
    // Each thread of the daemon lists its child pids in /proc/<pid>/task/<tid>/children. If the
    // combined text is empty or only spaces, there are no children.
    std::string children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/task")) {
      std::stringstream ss;
      ss << std::ifstream(task.path() / "children").rdbuf();
      children += ss.str();
    }
    return children.find_first_not_of(' ') == std::string::npos;
  }));
  // The session and the daemon still serve runs after the client left.
  EXPECT_EQ(client.request(run_request("echo $env[A]")), ran(0, "[REDACTED:A]\n"));
}

// This reads a /proc status line such as "VmHWM:   12345 kB". stol skips the spaces and stops at "
// kB", and the function returns -1 when the field is missing.
long daemon_status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // rfind with a start position of 0 matches only at the beginning of the line, so it works as a
    // prefix test.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

TEST(RunLimitsThroughTheDaemon, EndlessOutputIsStoppedWithItsMemoryBounded) {
  // The output limit is set to 8 MiB for this daemon.
  Daemon daemon(DaemonOptions{.env = {{"ZELK_RUN_OUTPUT_LIMIT", "8388608"}}});
  Client client(daemon.socket_path());
  ASSERT_EQ(client.request(store_request({{"X", "x"}})), "{\"success\":true}");
  const std::string stopped =
      "Command output exceeded the limit of 8388608 bytes (ZELK_RUN_OUTPUT_LIMIT); the command was stopped";
  const std::string grown = "Command output exceeded the limit of 8388608 bytes (ZELK_RUN_OUTPUT_LIMIT) once "
                            "redacted and encoded";
  // yes prints without end, so the command is stopped once it passes the limit.
  EXPECT_EQ(client.request(run_request("yes")), refused(stopped));
  // 4 MiB of the stored one-character value (\170 is "x"): twelve times longer once redacted, refused without
  // building it.
  EXPECT_EQ(client.request(run_request("head -c 4194304 /dev/zero | tr '\\0' '\\170'")), refused(grown));
  // The daemon's peak stays near a few times the limit, whatever the commands printed.
  EXPECT_LT(daemon_status_kib(daemon.pid(), "VmHWM:"), 96 * 1024);
  // The connection and the daemon carry on.
  EXPECT_EQ(client.request(run_request("echo fine")), ran(0, "fine\n"));
  // Only the command and error fields are kept, so the success record shows no exit_code.
  EXPECT_EQ(daemon.audit_summary({"command", "error"}, {"command_run", "command_error"}),
            (std::vector<std::string>{"command_error/failure command=\"yes\" error=\"" + stopped + "\"",
                                      "command_error/failure command=\"head -c 4194304 /dev/zero | tr '\\\\0' "
                                      "'\\\\170'\" error=\"" + grown + "\"",
                                      "command_run/success command=\"echo fine\""}));
}

TEST(RunLimitsThroughTheDaemon, TimeLimitAnswersWithAnError) {
  // Long enough that the quick command after it finishes even under a sanitizer on a loaded machine.
  Daemon daemon(DaemonOptions{.env = {{"ZELK_RUN_TIMEOUT", "2.5"}}});
  Client client(daemon.socket_path());
  ASSERT_EQ(client.request(store_request({{"A", "alpha-41c7"}})), "{\"success\":true}");
  EXPECT_EQ(client.request(run_request("echo $env[A]; sleep 30")),
            refused("Command timed out after 2.5 seconds (ZELK_RUN_TIMEOUT); the command was stopped"));
  // The daemon keeps serving after the timeout, and a quick run succeeds.
  EXPECT_EQ(client.request(run_request("echo $env[A]")), ran(0, "[REDACTED:A]\n"));
}

TEST(RunLimitsThroughTheDaemon, UnusableSettingsStopTheStart) {
  // The three settings are a non-number, a zero limit and a negative timeout.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"ZELK_RUN_OUTPUT_LIMIT", "lots"}, {"ZELK_RUN_OUTPUT_LIMIT", "0"}, {"ZELK_RUN_TIMEOUT", "-3"}};
  for (const auto& [name, value] : settings) {
    // wait_ready is false because these daemons exit during start-up and never become ready.
    Daemon daemon(DaemonOptions{.env = {{name, value}}, .wait_ready = false});
    EXPECT_EQ(daemon.wait_exit(), 1);
    // The message must start with "Error: ", the variable name and " must be ".
    EXPECT_EQ(daemon.stderr_text().rfind("Error: " + name + " must be ", 0), 0u) << daemon.stderr_text();
    // The daemon exited before it created its socket.
    EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));
  }
}

}  // namespace
}  // namespace zelk::testing
