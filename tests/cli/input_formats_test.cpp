// What zelk reads from people and files: the dotenv dialect (as a table), the lines it writes back for
// `reveal --all`, durations, and the script `zelk run` hands to the shell for several arguments.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "cli/commands.hpp"
#include "cli/dotenv.hpp"
#include "cli/ttl.hpp"

namespace zelk::cli {
namespace {

// One table row. `what` labels the case and becomes the test name. A non-empty `error` expects
// that exact message; otherwise `entries` must match, in order.
struct DotenvCase {
  const char* what;
  std::string text;
  DotenvEntries entries;  // expected, when `error` is empty
  std::string error;
};

class Dotenv : public ::testing::TestWithParam<DotenvCase> {};

TEST_P(Dotenv, ReadsTheCommonDialect) {
  const auto& c = GetParam();
  // When an error is expected, the parsed entries are not compared.
  auto r = parse_dotenv(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    return;
  }
  ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
  EXPECT_EQ(*r, c.entries) << c.what;
}

// For a repeated name, the row keeps its first position with its last value: "A=1\nB=2\nA=3" gives
// A=3, then B. Refusals name the line and the key, never the value.
INSTANTIATE_TEST_SUITE_P(
    Table, Dotenv,
    ::testing::Values(
        DotenvCase{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}, ""},
        DotenvCase{"no final line feed, empty value", "A=\nB=x", {{"A", ""}, {"B", "x"}}, ""},
        DotenvCase{"comments and blank lines", "# top\n\n  # indented\nA=1\n\t\n", {{"A", "1"}}, ""},
        DotenvCase{"export prefix", "export A=1\nexport\tB = 2\n", {{"A", "1"}, {"B", "2"}}, ""},
        DotenvCase{"a key named export", "export=1\n", {{"export", "1"}}, ""},
        DotenvCase{"= inside values", "URL=postgres://u:p@h/db?x=1&y=2\n", {{"URL", "postgres://u:p@h/db?x=1&y=2"}},
                   ""},
        DotenvCase{"blanks around = and trailing blanks", "A  =  spaced value  \n", {{"A", "spaced value"}}, ""},
        DotenvCase{"inline comment needs a blank", "A=x #c\nB=x#not\n", {{"A", "x"}, {"B", "x#not"}}, ""},
        DotenvCase{"single quotes are literal", "A='$HOME \\n # \"x\"' # c\n", {{"A", "$HOME \\n # \"x\""}}, ""},
        DotenvCase{"double quote escapes", "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\$ \\x\"\n", {{"A", "l1\nl2\t\"q\" \\ $ \\x"}},
                   ""},
        DotenvCase{"quoted value over lines", "KEY=\"-----BEGIN\nabc\n-----END\"\nB=1\n",
                   {{"KEY", "-----BEGIN\nabc\n-----END"}, {"B", "1"}}, ""},
        DotenvCase{"CRLF line ends", "A=1\r\nB='x'\r\n# c\r\nC=\"m\r\nn\"\r\n", {{"A", "1"}, {"B", "x"}, {"C", "m\nn"}},
                   ""},
        DotenvCase{"quoted # and blanks kept", "A=\" # x \"\n", {{"A", " # x "}}, ""},
        DotenvCase{"a name twice: first place, last value", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}, ""},
        DotenvCase{"dots and dashes in names", "app.key-1=v\n", {{"app.key-1", "v"}}, ""},
        DotenvCase{"UTF-8 values", "A=gr\xc3\xbc\xc3\x9f\n", {{"A", "gr\xc3\xbc\xc3\x9f"}}, ""},
        // Refusals: the line is named, the value never is.
        DotenvCase{"no =", "A=1\nJUSTANAME\n", {}, "line 2: expected '=' after JUSTANAME"},
        DotenvCase{"name with a blank", "MY KEY=1\n", {}, "line 1: expected '=' after MY"},
        DotenvCase{"name starting with a digit", "1A=x\n", {},
                   "line 1: expected a name (letters, digits, '_', '.', '-'; not starting with a digit)"},
        DotenvCase{"value first", "=secret\n", {},
                   "line 1: expected a name (letters, digits, '_', '.', '-'; not starting with a digit)"},
        DotenvCase{"unclosed double quote", "A=1\nB=\"sec\nret\n", {}, "line 2: the value of B has no closing \""},
        DotenvCase{"unclosed single quote", "B='secret\n", {}, "line 1: the value of B has no closing '"},
        DotenvCase{"text after the closing quote", "B='sec'ret\n", {}, "line 1: unexpected text after the closing quote of B"},
        DotenvCase{"invalid UTF-8", "A=ok\nB=\xff\xfe\n", {}, "line 2: the value of B is not valid UTF-8"}),
    [](const auto& info) {
      // gtest parameter names may contain only letters, digits and '_', so every other character
      // becomes '_': "no =" turns into "no__". Each `what` must therefore stay unique after this
      // mapping.
      std::string name;
      for (char c : std::string(info.param.what)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

// dotenv_line must quote or escape each value so that parse_dotenv returns it exactly, including
// empty, CR, LF, quotes, '$', a leading '#' and surrounding blanks.
TEST(DotenvLine, EveryValueReadsBack) {
  const std::vector<std::string> values = {
      "", "plain", "it's", "quote\" and \\ and $HOME", "line\nfeed", "cr\r\nlf", "lone\rcr", "#hash", " padded ",
      "'", "\\n literal", "tab\there", "gr\xc3\xbc\xc3\x9f"};
  for (const auto& v : values) {
    const std::string line = dotenv_line("K", v);
    auto back = parse_dotenv(line);
    ASSERT_TRUE(back.ok()) << line << ": " << back.error();
    ASSERT_EQ(back->size(), 1u) << line;
    EXPECT_EQ((*back)[0].second, v) << line;
  }
}

TEST(Ttl, UnitsAndRefusals) {
  // Units s, m, h and d can be combined: "1h30m" is 3600 + 1800 = 5400. The largest 64-bit value
  // is accepted as bare seconds.
  const std::vector<std::pair<std::string, std::uint64_t>> good = {
      {"0", 0}, {"90", 90}, {"90s", 90}, {"30m", 1800}, {"2h", 7200}, {"1d", 86400}, {"1h30m", 5400},
      {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& [text, seconds] : good) {
    auto r = parse_ttl(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, seconds) << text;
  }
  // "18446744073709551616" is 2^64. "307445734561825861m" times 60 is 18446744073709551660, past
  // the maximum. "1h30" has a number with no unit after a unit.
  for (const std::string bad : {"", "-1", "1.5h", "2 h", "h", "1w", "1h30", "18446744073709551616",
                                "307445734561825861m", "99999999999999999999d"}) {
    auto r = parse_ttl(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind at position 0 tests for a prefix: the message must start with the quoted input.
    EXPECT_EQ(r.error().rfind("invalid duration '" + bad + "'", 0), 0u) << r.error();
  }
  // -1 means no expiry. 90061 is 86400 + 3600 + 60 + 1, so it reads "1d 1h 1m 1s".
  EXPECT_EQ(format_duration(-1), "no expiry");
  EXPECT_EQ(format_duration(59), "59s");
  EXPECT_EQ(format_duration(7199), "1h 59m 59s");
  EXPECT_EQ(format_duration(90061), "1d 1h 1m 1s");
}

// What the shell makes of a script that calls `show`: each argument it receives, one per line.
std::string shell_argv(const std::string& script) {
  // mkstemp replaces the XXXXXX. The script defines `show`, which prints each argument it receives
  // wrapped in angle brackets.
  char path[] = "/tmp/zelk-argv-XXXXXX";
  const int fd = mkstemp(path);
  const std::string text = "show() { for a; do printf '<%s>\\n' \"$a\"; done; }\n" + script + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Running the file with sh means the command text is parsed exactly as the shell would parse it.
  FILE* p = popen(("sh " + std::string(path)).c_str(), "r");
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  unlink(path);
  return out;
}

TEST(RunCommandText, OneArgumentIsAScriptSeveralArePassedExactly) {
  // A single argument is handed over verbatim as a script. Several are quoted so each reaches
  // `show` unchanged, including the empty one, the newline, the glob, '$' and ';'.
  EXPECT_EQ(command_text({"echo $env[A] | wc -c"}), "echo $env[A] | wc -c");
  const std::string script = command_text({"show", "a b", "it's", "$HOME", "*", "", "x\ny", "$env[K]", "a;b"});
  EXPECT_EQ(shell_argv(script), "<a b>\n<it's>\n<$HOME>\n<*>\n<>\n<x\ny>\n<$env[K]>\n<a;b>\n");
}

}  // namespace
}  // namespace zelk::cli
