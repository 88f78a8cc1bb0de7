/*
 * Checks the logging setup: Filter::parse turns a ZELK_LOG-style list of directives into a level
 * per target, and init() applies the ZELK_LOG and NO_COLOR environment variables to the loggers
 * returned by logger(Target). The filter tests call parse and level_for directly. The init tests
 * change the environment through the scoped EnvVar, call init(), and then read the logger levels,
 * captured stderr or redirected stdout. init() reconfigures loggers the whole process shares, so
 * each init test ends by unsetting its variable and calling init() again, which restores the unset
 * configuration for the tests that follow.
 */
#include "observe/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "captured_log.hpp"

namespace zelk::logging {
namespace {

using spdlog::level::level_enum;
using zelk::testing::CapturedLog;
using namespace spdlog::level;

// HANDLERS and SESSION sit one "::" segment below DAEMON, so they show whether a directive for
// DAEMON reaches its children.
constexpr const char* DAEMON = "zelk_daemon";
constexpr const char* HANDLERS = "zelk_daemon::handlers";
constexpr const char* SESSION = "zelk_daemon::session";

// One directive string and the level level_for must give each listed target; targets not listed
// are not checked.
struct ParseCase {
  std::string text;
  std::vector<std::pair<std::string, level_enum>> expected;  // target -> level
};

TEST(FilterTest, ParsesDirectivesAndPicksTheLongestPrefix) {
  // An empty string gives INFO everywhere, a bare level sets the default for every target, and
  // level words compare without regard to case ("WARN", "Trace").
  const std::vector<ParseCase> cases = {
      {"", {{DAEMON, info}, {HANDLERS, info}}},
      {"debug", {{DAEMON, debug}, {HANDLERS, debug}}},
      {"WARN", {{DAEMON, warn}, {SESSION, warn}}},
      {"off", {{DAEMON, off}, {HANDLERS, off}}},
      {"warn,zelk_daemon::handlers=debug", {{DAEMON, warn}, {HANDLERS, debug}, {SESSION, warn}}},
      // Without a bare level, targets no directive covers stay at INFO.
      {"zelk_daemon::handlers=trace", {{DAEMON, info}, {HANDLERS, trace}, {SESSION, info}}},
      // Longest prefix wins whatever the order of the directives.
      {"zelk_daemon=error,zelk_daemon::handlers=trace", {{DAEMON, err}, {HANDLERS, trace}, {SESSION, err}}},
      {"zelk_daemon::handlers=trace,zelk_daemon=error", {{DAEMON, err}, {HANDLERS, trace}, {SESSION, err}}},
      {"trace,zelk_daemon=off", {{DAEMON, off}, {HANDLERS, off}, {"other", trace}}},
      // Prefixes match whole "::" segments only.
      {"zelk_daemon::hand=debug", {{HANDLERS, info}}},
      {"zelk_daemon=debug", {{"zelk_daemonx", info}, {"zelk_daemon::handlers::inner", debug}}},
      {"zelk_daemon::handlers=debug", {{"zelk_daemon::handlers::inner", debug}, {"zelk_daemon::handlersx", info}}},
      // A repeated directive: the later one wins.
      {"info,debug", {{DAEMON, debug}}},
      {"zelk_daemon=warn,zelk_daemon=error", {{DAEMON, err}}},
      // Blanks around directives and empty directives are tolerated.
      {" info , zelk_daemon::session = Trace ,", {{DAEMON, info}, {SESSION, trace}}},
      {",,", {{DAEMON, info}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ZELK_LOG=\"" + c.text + "\"");
    const auto filter = Filter::parse(c.text);
    // ASSERT ends the whole test at the first string that fails to parse, since filter is
    // dereferenced just below.
    ASSERT_TRUE(filter.has_value());
    for (const auto& [target, level] : c.expected) {
      EXPECT_EQ(filter->level_for(target), level) << target;
    }
  }
}

// A single bad directive rejects the whole string, as "info,bogus" shows, and ";" is not accepted
// as a separator.
TEST(FilterTest, RejectsUnknownLevelsAndMalformedDirectives) {
  for (const char* text : {"verbose", "warning", "zelk_daemon", "zelk_daemon=loud", "=debug", "zelk_daemon=",
                           "a=b=c", "info,bogus", "info;debug"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST(LoggingTest, LinesCarryUtcTimestampUpperCaseLevelTargetAndMessage) {
  CapturedLog log;
  logger(Target::Remote).warn("listener {} failed", 7);
  logger(Target::Handlers).error("Accept error: {}", "boom");
  logger(Target::Daemon).info("Daemon listening on {}", "\"/run/zelk.sock\"");

  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  // The level is right-aligned in five columns, which is why WARN and INFO carry two leading
  // spaces and ERROR one; the timestamp has six fractional digits and a trailing Z.
  const std::regex expected(ts + "  WARN zelk_daemon::remote: listener 7 failed\n" +  //
                            ts + " ERROR zelk_daemon::handlers: Accept error: boom\n" +  //
                            ts + "  INFO zelk_daemon: Daemon listening on \"/run/zelk.sock\"\n");
  EXPECT_TRUE(std::regex_match(log.text(), expected)) << log.text();
  // The Daemon logger is spdlog's default, so spdlog's free logging calls are written under the
  // zelk_daemon target.
  EXPECT_EQ(spdlog::default_logger_raw(), &logger(Target::Daemon));
}

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  // A null value unsets the variable; any previous value is saved first so that the destructor can
  // put it back.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // A variable that was absent before is unset again rather than set to an empty string.
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The levels init() must leave on three loggers, and whether it must write anything to stderr.
struct InitCase {
  const char* zelk_log;
  level_enum daemon, handlers, audit;
  bool notice;
};

// An unparsable value switches every logger off rather than falling back to INFO, and it still
// reports why on stderr.
TEST(LoggingTest, InitAppliesZelkLogAndReportsUnusableValues) {
  const std::vector<InitCase> cases = {
      {nullptr, info, info, info, false},
      {"", info, info, info, false},
      {"warn,zelk_daemon::handlers=debug", warn, debug, warn, false},
      {"zelk_daemon::audit=off", info, info, off, false},
      {"\xff\xfe", info, info, info, true},   // not UTF-8: INFO, with a notice
      {"loud", off, off, off, true},          // unparsable: nothing at all, with a notice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zelk_log ? c.zelk_log : "(unset)");
    EnvVar env("ZELK_LOG", c.zelk_log);
    ::testing::internal::CaptureStderr();
    init();
    const std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logger(Target::Daemon).level(), c.daemon);
    EXPECT_EQ(logger(Target::Handlers).level(), c.handlers);
    EXPECT_EQ(logger(Target::Audit).level(), c.audit);
    // No case has a directive for the session target, so it must follow the daemon level by
    // prefix.
    EXPECT_EQ(logger(Target::Session).level(), c.daemon);
    // Any output on stderr at all counts as the notice.
    EXPECT_EQ(!notice.empty(), c.notice) << notice;
  }
  EnvVar env("ZELK_LOG", nullptr);
  init();
}

// Runs `body` with standard output sent to a file and returns what was written there.
template <class F>
std::string stdout_of(F body) {
  // mkstemp overwrites the XXXXXX in place, so path holds the real file name afterwards.
  char path[] = "/tmp/zelk-logging-test-XXXXXX";
  const int fd = mkstemp(path);
  // Flushing before the swap keeps earlier buffered output out of the file; the flush after body()
  // gets everything into the file before stdout is restored.
  std::fflush(stdout);
  // A duplicate of the original stdout, kept so it can be put back after body() runs.
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return text;
}

TEST(LoggingTest, ColoursUnlessNoColorIsNonEmpty) {
  struct Case {
    const char* no_color;
    bool colour;
  };
  // Colour is dropped only when NO_COLOR is set to a non-empty value; an empty value behaves like
  // an unset one.
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    EnvVar env("NO_COLOR", c.no_color);
    // ZELK_LOG is unset so the session logger stays at INFO and the checked line is actually
    // printed.
    EnvVar filter("ZELK_LOG", nullptr);
    const std::string out = stdout_of([] {
      init();
      logger(Target::Session).info("colour check");
    });
    EXPECT_NE(out.find("INFO"), std::string::npos) << out;
    EXPECT_NE(out.find("zelk_daemon::session: colour check\n"), std::string::npos) << out;
    // "\x1b[" opens an ANSI escape sequence, so its presence means colour was written.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << out;
  }
  EnvVar env("NO_COLOR", nullptr);
  init();
}

}  // namespace
}  // namespace zelk::logging
