// `zelk` at a terminal, driven through a real pseudo-terminal as a person would use it: values typed at prompts
// that do not echo, the reveal confirmation (the code read off the screen and typed back, a wrong code, a
// cancelled one), and colours only where they belong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "daemon_fixture.hpp"
#include "zelk_client.hpp"

namespace zelk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own daemon; `options` points the client at that daemon's runtime directory.
class CliTerminal : public ::testing::Test {
 protected:
  Daemon daemon;

  // The default environment sets NO_COLOR, so screens carry no escape codes. A caller's `env`
  // replaces that default entirely, which is why the colour test can drop NO_COLOR.
  ZelkOptions options(std::map<std::string, std::optional<std::string>> env = {{"NO_COLOR", "1"}}) {
    ZelkOptions o;
    o.runtime_dir = daemon.runtime_dir();
    o.env = std::move(env);
    return o;
  }

  // Stores the given dotenv text read from standard input; an ASSERT here ends only this helper.
  void store(const std::string& dotenv) {
    ZelkOptions o = options();
    o.input = dotenv;
    ASSERT_EQ(run_zelk({"store"}, o).status, 0);
  }

  // Reads the confirmation code off the screen.
  static std::string code_on(const TerminalZelk& t) {
    // Returns "" when no six-digit code is on screen; callers catch that through the code's length
    // or the rejected reveal.
    std::smatch m;
    const std::string screen = t.screen();
    if (!std::regex_search(screen, m, std::regex("Confirmation code: ([0-9]{6})"))) return "";
    return m[1];
  }

  // Every stored or typed value contains MARKER, so a MARKER in any audit line means a value
  // reached the audit log.
  void TearDown() override {
    for (const auto& line : daemon.audit_lines()) EXPECT_THAT(line, Not(HasSubstr("MARKER")));
  }
};

TEST_F(CliTerminal, PromptedValuesAreNotEchoed) {
  TerminalZelk t({"store", "--ttl", "1h", "API_KEY", "DB_PASS"}, options());
  ASSERT_TRUE(t.expect("Value for API_KEY (not shown): ")) << t.screen();
  t.type("MARKER-first value\n");
  ASSERT_TRUE(t.expect("Value for DB_PASS (not shown): ")) << t.screen();
  // Quotes and '$' are typed to show that a prompted value is taken literally.
  t.type("MARKER-second'\"$\n");
  const ZelkRun r = t.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stored 2 secrets; it expires in 1h 0m 0s\n");
  EXPECT_THAT(t.screen(), Not(HasSubstr("MARKER"))) << t.screen();

  // What was typed is what the daemon holds: revealed through the terminal, printed on standard output only.
  TerminalZelk reveal({"reveal", "DB_PASS"}, options());
  ASSERT_TRUE(reveal.expect("Reveal secret: DB_PASS")) << reveal.screen();
  ASSERT_TRUE(reveal.expect("Type the code to confirm (empty to cancel): ")) << reveal.screen();
  // The code is read only after the prompt has appeared on the screen.
  const std::string code = code_on(reveal);
  ASSERT_EQ(code.size(), 6u) << reveal.screen();
  reveal.type(code + "\n");
  const ZelkRun shown = reveal.finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The value reaches standard output while the screen stays free of MARKER, so standard output is
  // not the terminal.
  EXPECT_EQ(shown.out, "MARKER-second'\"$\n");
  EXPECT_THAT(reveal.screen(), Not(HasSubstr("MARKER")));
  // Exactly one issued challenge (pending) and one completed challenge (success) are recorded.
  EXPECT_EQ(daemon.audit_summary({}, {"reveal_challenge_issued", "reveal_challenge_completed"}),
            (std::vector<std::string>{"reveal_challenge_issued/pending", "reveal_challenge_completed/success"}));
}

TEST_F(CliTerminal, RevealAllPrintsDotenvThatReadsBack) {
  store("B='MARKER two words'\nA=\"MARKER-it's\\nline\"\n");
  TerminalZelk t({"reveal", "--all"}, options());
  ASSERT_TRUE(t.expect("Reveal all secrets")) << t.screen();
  ASSERT_TRUE(t.expect("Type the code to confirm")) << t.screen();
  t.type(code_on(t) + "\n");
  const ZelkRun r = t.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  // The output is sorted by name. The value with a newline comes back double-quoted with "\n", and
  // the value with blanks comes back single-quoted.
  EXPECT_EQ(r.out, "A=\"MARKER-it's\\nline\"\nB='MARKER two words'\n");

  // What reveal --all prints, store --env-file takes back unchanged.
  ZelkOptions o = options();
  o.input = r.out;
  // "-" makes store read the env file from standard input.
  ASSERT_EQ(run_zelk({"store", "--env-file", "-"}, o).status, 0);
  TerminalZelk again({"reveal", "--all", "--json"}, options());
  ASSERT_TRUE(again.expect("Type the code to confirm")) << again.screen();
  again.type(code_on(again) + "\n");
  EXPECT_EQ(again.finish().out,
            "{\"success\":true,\"data\":{\"secrets\":{\"A\":\"MARKER-it's\\nline\",\"B\":\"MARKER two words\"}}}\n");
}

TEST_F(CliTerminal, AWrongOrMissingCodeRevealsNothing) {
  store("A=MARKER-value\n");
  {
    TerminalZelk t({"reveal", "A"}, options());
    ASSERT_TRUE(t.expect("Type the code to confirm")) << t.screen();
    const std::string code = code_on(t);
    // Picks a code guaranteed to differ from the one shown.
    t.type(std::string(code == "000000" ? "111111" : "000000") + "\n");
    const ZelkRun r = t.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: error: Invalid confirmation code\n");
  }
  {
    TerminalZelk t({"reveal", "A", "--json"}, options());
    ASSERT_TRUE(t.expect("Type the code to confirm")) << t.screen();
    // An empty line cancels the reveal, even with --json.
    t.type("\n");
    const ZelkRun r = t.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: error: reveal cancelled\n");
  }
  {
    // An unknown name fails before any prompt, so nothing is typed.
    TerminalZelk t({"reveal", "MISSING"}, options());
    const ZelkRun r = t.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: error: Secret 'MISSING' not found\n");
  }
  // None of the three attempts recorded a completed challenge.
  EXPECT_TRUE(daemon.audit_summary({}, {"reveal_challenge_completed"}).empty());
}

TEST_F(CliTerminal, MigrateTakesTheOldKeyWithoutEcho) {
  TerminalZelk t({"migrate"}, options());
  ASSERT_TRUE(t.expect("Old master key (not shown): ")) << t.screen();
  // The reply depends on this machine's Windows host, so the test checks only that nothing was
  // echoed and that the request was well formed.
  t.type("MARKER" + std::string(38, 'k') + "\n");
  const ZelkRun r = t.finish();
  EXPECT_THAT(t.screen(), Not(HasSubstr("MARKER")));
  // Whatever the daemon answers on this machine, it read a well-formed request.
  EXPECT_THAT(r.err, Not(HasSubstr("Invalid request")));
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
}

TEST_F(CliTerminal, InterruptedPromptGivesEchoBack) {
  TerminalZelk t({"store", "A"}, options());
  ASSERT_TRUE(t.expect("Value for A (not shown): ")) << t.screen();
  // Echo is off while the prompt waits.
  EXPECT_FALSE(t.echoing());
  // The terminal turns Ctrl-C into SIGINT, so the expected status is 128 + 2 = 130.
  t.type("\x03");  // Ctrl-C
  const ZelkRun r = t.finish();
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(t.echoing()) << "the terminal was left without echo";
  // Apart from bookkeeping, the interrupted store left no audit records.
  EXPECT_TRUE(daemon.audit_records_except_bookkeeping().empty());
}

TEST_F(CliTerminal, ColoursOnlyOnATerminalAndNeverWithNoColor) {
  store("A=1\n");
  const std::map<std::string, std::optional<std::string>> colour_env = {{"TERM", "xterm"}};
  TerminalZelk coloured({"status"}, options(colour_env), true);
  coloured.finish();
  EXPECT_THAT(coloured.screen(), HasSubstr("\x1b[32mSession active\x1b[0m"));

  for (const auto& env : std::vector<std::map<std::string, std::optional<std::string>>>{
           {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {{"TERM", "dumb"}}}) {
    TerminalZelk plain({"status"}, options(env), true);
    plain.finish();
    EXPECT_THAT(plain.screen(), HasSubstr("Session active"));
    EXPECT_THAT(plain.screen(), Not(HasSubstr("\x1b[")));
  }
}

}  // namespace
}  // namespace zelk::testing
