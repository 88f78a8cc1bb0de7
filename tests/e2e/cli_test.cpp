// The `zelk` command line against the real daemon, without a terminal (as scripts and coding assistants use
// it): each subcommand's text and --json output, the exit statuses, run's exit-status pass-through, where values
// may come from, and the connections it must refuse (no daemon, a socket or a daemon of another user).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "daemon_fixture.hpp"
#include "zelk_client.hpp"

namespace zelk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Encodes s as a JSON string literal, with quotes and escapes, by appending to an empty buffer
// through json::write_string. This lets a name be spliced safely into hand-built request text.
std::string quoted(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Each test gets its own daemon and its own temporary working directory. Every zelk call below
// targets that daemon, so no session or audit record carries over from one test to the next.
class Cli : public ::testing::Test {
 protected:
  Daemon daemon;
  TempDir work;

  // Runs the zelk binary with no terminal. It gets this daemon's runtime directory, the work
  // directory as its current directory, and input as the whole of its standard input. The result's
  // status, out and err hold the exit status and the two output streams.
  ZelkRun zelk(const std::vector<std::string>& args, const std::string& input = "") {
    ZelkOptions o;
    o.runtime_dir = daemon.runtime_dir();
    o.input = input;
    o.working_dir = work.path();
    return run_zelk(args, o);
  }

  // A value as the daemon holds it, through the two-step reveal on a raw connection.
  std::string value_of(const std::string& name) {
    // The reveal request returns a challenge and a code, and reveal_confirm must echo both back on
    // the same connection. Going straight to the socket this way avoids the terminal that zelk's
    // own reveal demands.
    Client c(daemon.socket_path());
    const json::Value issued = c.request_json("{\"method\":\"reveal\",\"params\":{\"name\":" + quoted(name) + "}}");
    const json::Value got = c.request_json("{\"method\":\"reveal_confirm\",\"params\":{\"challenge\":" +
                                           quoted(string_at(issued, {"data", "challenge"})) + ",\"code\":" +
                                           quoted(string_at(issued, {"data", "code"})) + "}}");
    return string_at(got, {"data", "value"});
  }

  // Binary mode keeps each byte as written, so the \r\n line endings in the tests reach zelk
  // unchanged.
  std::filesystem::path write(const std::string& file, const std::string& text) {
    const auto p = work.path() / file;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Stores A and B under the default TTL. Because this helper returns void, a failed ASSERT here
  // returns only from the helper, and the calling test goes on.
  void store_two() { ASSERT_EQ(zelk({"store"}, "A=alpha-value\nB=beta-value\n").status, 0); }

  // The daemon never saw a request it could not read: every request zelk writes is well-formed.
  void TearDown() override {
    // audit_summary takes the fields to show first and the event types to keep second. Any
    // invalid_request event fails the test and prints its error field.
    for (const auto& line : daemon.audit_summary({"error"}, {"invalid_request"})) ADD_FAILURE() << line;
  }
};

TEST_F(Cli, SessionLifecycleInTextAndJson) {
  auto r = zelk({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No active session\n");
  // In JSON, an absent session reports remaining 0 rather than leaving the field out.
  EXPECT_EQ(zelk({"status", "--json"}).out, "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}\n");

  r = zelk({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The text mode message adds a parenthesised hint after the daemon's error. The check below pins
  // it to a single line.
  EXPECT_THAT(r.err, StartsWith("zelk: error: No active session ("));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Here --json comes before the subcommand. The failure then goes to standard output as the
  // daemon's JSON object, and standard error stays empty.
  r = zelk({"--json", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"success\":false,\"error\":\"No active session\"}\n");
  EXPECT_EQ(r.err, "");

  // Input order is B then A. The list at the end of this block comes back sorted, and "30m" is
  // shown as 30m 0s.
  r = zelk({"store", "--ttl", "30m"}, "B=2\nA=1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stored 2 secrets; it expires in 30m 0s\n");
  // Both regexes also accept one second less, in case a second passes between store and status.
  EXPECT_THAT(zelk({"status"}).out, MatchesRegex("Session active, (30m 0s|29m 59s) remaining\n"));
  EXPECT_THAT(zelk({"status", "--json"}).out,
              MatchesRegex("\\{\"success\":true,\"data\":\\{\"active\":true,\"remaining\":(1800|1799)\\}\\}\n"));
  EXPECT_EQ(zelk({"list"}).out, "A\nB\n");
  EXPECT_EQ(zelk({"list", "--json"}).out, "{\"success\":true,\"data\":{\"names\":[\"A\",\"B\"]}}\n");

  EXPECT_THAT(zelk({"extend", "1h"}).out, MatchesRegex("Session extended; (1h 0m 0s|59m 59s) remaining\n"));
  EXPECT_THAT(zelk({"extend", "--json"}).out, MatchesRegex("\\{\"success\":true,\"data\":\\{\"remaining\":(3600|3599)\\}\\}\n"));
  // A duration of 0 removes the expiry rather than ending the session.
  EXPECT_EQ(zelk({"extend", "0"}).out, "Session extended; it does not expire\n");
  EXPECT_EQ(zelk({"status"}).out, "Session active, no expiry\n");
  // 2d is 172800 seconds, which is over the 86400 limit. The daemon refuses it, so the status is 1
  // and the audit log gains a session_extend/failure.
  r = zelk({"extend", "2d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk: error: TTL too large (max 86400)\n");

  EXPECT_EQ(zelk({"clear", "--json"}).out, "{\"success\":true}\n");
  EXPECT_EQ(zelk({"clear"}).out, "Session cleared\n");
  EXPECT_EQ(zelk({"status"}).out, "No active session\n");
  // Status calls do not appear here because only these three event types are kept. Both clears
  // succeed, including the second one on an already empty session.
  EXPECT_EQ(daemon.audit_summary({"ttl", "secret_count"}, {"session_extend", "session_end", "secret_list"}),
            (std::vector<std::string>{"secret_list/failure", "secret_list/failure", "secret_list/success secret_count=2",
                                      "secret_list/success secret_count=2", "session_extend/success ttl=3600",
                                      "session_extend/success ttl=0", "session_extend/success ttl=0",
                                      "session_extend/failure", "session_end/success", "session_end/success"}));
}

TEST_F(Cli, ValuesComeFromFilesStandardInputOrNames) {
  // The file is read with CRLF line endings. It has a comment line, an export prefix, a
  // single-quoted value with a space, a double-quoted URL followed by a trailing comment, and a
  // double-quoted value that spans two lines. Only the three assignments count as secrets.
  const auto env = write("app.env",
                         "# settings\r\nexport TOKEN='tok en'\r\nURL=\"https://h/?a=1&b=2\" # prod\r\nMULTI=\"l1\nl2\"\r\n");
  auto r = zelk({"store", "--env-file", env.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no --ttl, the session gets 2h.
  EXPECT_EQ(r.out, "Stored 3 secrets; it expires in 2h 0m 0s\n");
  EXPECT_EQ(value_of("TOKEN"), "tok en");
  EXPECT_EQ(value_of("URL"), "https://h/?a=1&b=2");
  EXPECT_EQ(value_of("MULTI"), "l1\nl2");

  // One name: all of standard input but its last line feed; several: one line each.
  r = zelk({"add", "PEM"}, "-----BEGIN-----\nabc\n-----END-----\n");
  EXPECT_EQ(r.out, "Added 1 secret\n");
  EXPECT_EQ(value_of("PEM"), "-----BEGIN-----\nabc\n-----END-----");
  // With two names, each takes one line. The \r is stripped from the first line, and the spaces
  // around '=' stay in Y's value because Y's line is a raw value, not an assignment.
  r = zelk({"add", "--json", "X", "Y"}, "x-value\r\ny = value\n");
  EXPECT_EQ(r.out, "{\"success\":true,\"data\":{\"count\":2}}\n");
  EXPECT_EQ(value_of("X"), "x-value");
  EXPECT_EQ(value_of("Y"), "y = value");
  // "-" as the file name reads the env file from standard input. An existing name is replaced, not
  // duplicated.
  r = zelk({"add", "--env-file", "-"}, "TOKEN=replaced\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(value_of("TOKEN"), "replaced");
  EXPECT_EQ(zelk({"list"}).out, "MULTI\nPEM\nTOKEN\nURL\nX\nY\n");
}

TEST_F(Cli, BadInputIsAUsageErrorAndSendsNothing) {
  const auto bad = write("bad.env", "OK=1\nLEAK=\"MARKER-unclosed\n");
  struct Case {
    std::vector<std::string> args;
    std::string input, error;
  };
  // Each case must be caught inside zelk itself. The expected result is exit status 2, exactly
  // this message after "zelk: error: ", and nothing on standard output.
  const std::vector<Case> cases = {
      {{"store", "API_KEY=MARKER-on-the-command-line"}, "",
       "'API_KEY=...': give names only; values come from --env-file, standard input or the prompt, never from the "
       "command line"},
      {{"store", "--env-file", bad.string()}, "", bad.string() + ": line 2: the value of LEAK has no closing \""},
      {{"store", "--env-file", (work.path() / "missing.env").string()}, "",
       "cannot open " + (work.path() / "missing.env").string() + ": No such file or directory"},
      {{"store", "A", "B"}, "MARKER-only-one-line\n", "standard input has fewer lines than names (2 expected)"},
      {{"store", "A", "A"}, "x\ny\n", "the name A is given twice"},
      {{"store", "--ttl", "2 hours"}, "A=1\n",
       "invalid duration '2 hours': unknown unit (use s, m, h or d) (examples: 90, 90s, 30m, 2h, 1h30m, 0)"},
      {{"add"}, "\xff=1\n",
       "standard input: line 1: expected a name (letters, digits, '_', '.', '-'; not starting with a digit)"},
      {{"migrate"}, "  \n", "no key given"},
      {{"store"}, "# only a comment\n", "no secrets given, nothing stored (the session is unchanged; 'zelk clear' ends it)"},
  };
  for (const auto& c : cases) {
    const auto r = zelk(c.args, c.input);
    // Status 2 marks a usage error, which the help text separates from 1, a daemon refusal, and 3,
    // no daemon.
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_EQ(r.err, "zelk: error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Argument errors: one line, and the usage hint.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"store", "--env-file", "x", "NAME"}, {"reveal"}, {"status", "extra"}, {"--socket"}}) {
    const auto r = zelk(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, StartsWith("zelk: error: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // No session was ever started by the failed stores.
  EXPECT_EQ(zelk({"status"}).out, "No active session\n");
  // No audit record beyond bookkeeping means no request from these cases ever reached the daemon.
  EXPECT_TRUE(daemon.audit_records_except_bookkeeping().empty());
  for (const auto& where : {daemon.stdout_text(), daemon.stderr_text()}) EXPECT_THAT(where, Not(HasSubstr("MARKER")));
}

TEST_F(Cli, RunPassesTheCommandsExitStatusThrough) {
  store_two();
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"echo a=$env[A]"}, 0, "a=[REDACTED:A]\n"},
      {{"exit 3"}, 3, ""},
      {{"exit 255"}, 255, ""},
      {{"echo out; echo err >&2; exit 1"}, 1, "out\n\n[stderr]\nerr\n"},
      {{"kill -KILL $$"}, 255, ""},  // ended by a signal: the daemon answers -1
      {{"printf", "<%s>", "two words", "$env[B]", "it's"}, 0, "<two words><[REDACTED:B]><it's>"},
      {{"--", "sh", "-c", "exit 9"}, 9, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto r = zelk(args);
    EXPECT_EQ(r.status, c.status) << c.command[0] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.command[0];
  }
  // --json: the response object, and still the command's status.
  auto r = zelk({"run", "--json", "--", "echo $env[A]; exit 4"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "{\"success\":true,\"data\":{\"exit_code\":4,\"output\":\"[REDACTED:A]\\n\"}}\n");
  // The daemon's refusals are zelk's status 1, not the command's.
  r = zelk({"run", "--scope", "A", "--", "echo $env[B]"});
  // The scope allows only A, so the daemon refuses B and the command never runs. Status 1 comes
  // from zelk, not from the command.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk: error: Secret not found: B\n");
  // --scope accepts a comma-separated list.
  EXPECT_EQ(zelk({"run", "--scope", "A,B", "echo $env[B]"}).out, "[REDACTED:B]\n");
}

TEST_F(Cli, RunStartsWhereZelkWasStartedOrInDirectory) {
  store_two();
  std::filesystem::create_directory(work.path() / "sub");
  // canonical resolves any symlinks in the temporary path, because pwd -P prints the physical
  // directory.
  const std::string here = std::filesystem::canonical(work.path()).string();
  EXPECT_EQ(zelk({"run", "pwd -P"}).out, here + "\n");
  // A relative -C is resolved against zelk's own working directory, not the daemon's.
  EXPECT_EQ(zelk({"run", "-C", "sub", "pwd -P"}).out, here + "/sub\n");
  EXPECT_EQ(zelk({"run", "-C", "/", "pwd"}).out, "/\n");
  // The directory does not exist. The daemon fails to start the command, and zelk reports this as
  // status 1.
  const auto r = zelk({"run", "-C", "nowhere", "pwd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("zelk: error: Failed to run command: "));
}

TEST_F(Cli, RevealWithoutATerminalIsRefusedBeforeAnyChallenge) {
  store_two();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"reveal", "A"}, {"reveal", "--all", "--json"}}) {
    const auto r = zelk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: error: reveal needs a terminal: a person must read the confirmation code and type it back\n");
  }
  // Neither challenge event was logged, so zelk stopped before sending any reveal request.
  EXPECT_TRUE(daemon.audit_summary({}, {"reveal_challenge_issued", "bulk_reveal_challenge_issued"}).empty());
}

// unlock, hello, backup-key and migrate reach the Windows side, which this machine does not have: whatever the
// daemon answers is shown as it is, and --json prints it unchanged.
TEST_F(Cli, WindowsMethodsShowTheDaemonsAnswer) {
  store_two();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"unlock"}, ""}, {{"unlock", "--ttl", "90s"}, ""}, {{"hello"}, ""}, {{"backup-key"}, ""},
      {{"migrate"}, std::string(44, 'k') + "\n"}};
  for (const auto& [args, input] : cases) {
    const auto text = zelk(args, input);
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    // The same call is made again with --json, so the text output can be compared with the raw
    // answer.
    const auto raw = zelk(json_args, input);
    const auto parsed = json::parse(raw.out);
    ASSERT_TRUE(parsed.ok()) << raw.out;
    const json::Value* success = member(*parsed, {"success"});
    // as_bool returns a pointer, so this checks that "success" exists and is a boolean, not that
    // it is true.
    ASSERT_TRUE(success && success->as_bool()) << raw.out;
    if (*success->as_bool()) {
      EXPECT_EQ(text.status, 0);
      EXPECT_EQ(raw.status, 0);
      continue;
    }
    // When the daemon refuses, both modes exit 1, and the text mode error is the JSON error field
    // word for word.
    EXPECT_EQ(text.status, 1) << args[0];
    EXPECT_EQ(raw.status, 1) << args[0];
    EXPECT_EQ(text.err, "zelk: error: " + string_at(*parsed, {"error"}) + "\n");
    // The daemon accepted the request's shape, so whatever failed was not zelk's encoding.
    EXPECT_THAT(text.err, Not(HasSubstr("Invalid request")));
  }
}

TEST_F(Cli, BackupKeyFileIsPrivateAndNeverOverwritten) {
  const auto existing = write("old.key", "earlier backup\n");
  // The output file is created exclusively before anything is sent to the daemon. An existing file
  // is therefore a usage error with status 2 and keeps its content.
  auto r = zelk({"backup-key", "--out", existing.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelk: error: cannot create " + existing.string() + ": File exists\n");
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier backup\n");
  EXPECT_TRUE(daemon.audit_summary({}, {"backup_key_requested"}).empty());  // nothing asked

  const auto fresh = work.path() / "new.key";
  r = zelk({"backup-key", "--out", fresh.string()});
  // Whether the daemon grants the key depends on that machine, so both outcomes are checked. A
  // granted key lands in a file only the owner can read or write. A refusal leaves no file at all.
  if (r.status == 0) {
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  } else {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "a refused backup leaves no empty file behind";
  }
}

TEST_F(Cli, HelpVersionAndStatusesAreDocumented) {
  auto r = zelk({"--help"});
  EXPECT_EQ(r.status, 0);
  // Besides the subcommands, the help text must document the exit statuses and NO_COLOR.
  for (const char* word : {"status", "list", "clear", "extend", "store", "add", "run", "reveal", "unlock", "hello",
                           "backup-key", "migrate", "Exit status: 0", "3 the daemon is not running", "NO_COLOR"}) {
    EXPECT_THAT(r.out, HasSubstr(word));
  }
  r = zelk({"help", "store"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("--env-file"));
  EXPECT_THAT(zelk({"run", "--help"}).out, HasSubstr("zelk run [--scope NAME,...] [-C DIR] [--] COMMAND"));
  r = zelk({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, MatchesRegex("zelk [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  // Nothing coloured when the output is not a terminal, whatever NO_COLOR says.
  EXPECT_EQ(zelk({"list"}).err.find('\x1b'), std::string::npos);
}

// No daemon: a message that says how to start one, and status 3.
TEST(CliUnreachable, DaemonNotRunning) {
  TempDir dir;
  // An empty runtime directory means there is no socket to connect to.
  std::filesystem::create_directory(dir.path() / "run");
  ZelkOptions o;
  o.runtime_dir = dir.path() / "run";
  auto r = run_zelk({"status"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "zelk: error: the zelk daemon is not running (no socket at " + (dir.path() / "run").string() +
                       "/zelk.sock); start it with 'systemctl --user start zelk', or run 'zelk-daemon' in another "
                       "terminal\n");

  // A socket left behind by a daemon that is gone.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir.path() / "run" / "zelk.sock").string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  r = run_zelk({"list", "--json"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("not running (a stale socket, nobody listening at " + path));
  EXPECT_EQ(r.out, "");
}

// A uid other than root's 0, used whenever the test has to act as another user.
constexpr uid_t OTHER_UID = 65534;

// Returns the bound descriptor, or -1 if bind fails. It listens with a backlog of 4 only when
// asked to, so a non-listening socket models a stale file.
int bind_socket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listening) listen(fd, 4);
  return fd;
}

// Anyone can create /tmp/zelk-<uid>.sock before the daemon does: zelk must send nothing to a socket file of
// another user, nor to a process of another user behind a file that looks right.
TEST(CliUnreachable, SocketOfAnotherUserIsRefused) {
  // Root is needed both for chown to another uid and for the child's setuid.
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // Opening the directory to everyone lets the child, running as OTHER_UID, bind its socket here.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string path = (dir.path() / "planted.sock").string();

  // 1. The file belongs to someone else.
  const int fd = bind_socket(path, true);
  ASSERT_GE(fd, 0);
  // With the file owned by another uid, zelk must stop at the ownership check before connecting.
  // The message names both uids.
  ASSERT_EQ(chown(path.c_str(), OTHER_UID, OTHER_UID), 0);
  ZelkOptions o;
  o.runtime_dir = dir.path();
  auto r = run_zelk({"--socket", path, "status"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "zelk: error: refusing to use " + path + ": the socket file belongs to uid 65534, not to you (uid 0); "
                   "another user may be impersonating the daemon\n");
  close(fd);
  // Removing the file frees the path so the child can bind the same name in the next step.
  unlink(path.c_str());

  // 2. The file is ours, but the process that listens is not: it must receive nothing.
  int ready[2];
  // The child writes one byte once it is listening. Without that, zelk could run before the socket
  // exists and fail for the wrong reason.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The gid is dropped first, because after setuid the process could no longer change its group.
    if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) _exit(10);
    const int s = bind_socket(path, true);
    if (s < 0) _exit(11);
    (void)!write(ready[1], "r", 1);
    // accept waits for zelk. read returns 0 only if zelk closed the connection without writing a
    // single byte, which gives exit 0.
    const int c = accept(s, nullptr, nullptr);
    char b;
    _exit(read(c, &b, 1) == 0 ? 0 : 12);  // 12: a request reached the impostor
  }
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  // With the file owned by root again, the file check passes, and only the check on the listening
  // peer can stop zelk.
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  r = run_zelk({"--socket", path, "store", "--env-file", "-"}, ZelkOptions{dir.path(), {}, "A=MARKER\n", {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("the process listening on it belongs to uid 65534"));
  int st = 0;
  // Exit 0 from the child proves the store request, MARKER included, never reached it.
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
}  // namespace zelk::testing
