/*
 * Tests the audit record: variant and JSON names, AuditEvent's JSON with its optional keys,
 * format_timestamp against a table and against a day-by-day calendar walk, and with_command's
 * truncation and redaction rules. The audit-file tests use AuditFileTest, which gives each test a
 * fresh temporary directory and removes it afterwards, and each runs its body through
 * in_fresh_process. They check the file name and modes, appending, the default directory under
 * HOME, whole lines under concurrent writers, and the fallback to the ordinary log when no file
 * can be written.
 */
#include "observe/audit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observe/logging.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// --- names and the JSON record ------------------------------------------------------------------------------

std::string snake_case(std::string_view camel) {
  std::string out;
  // Each uppercase ASCII letter becomes lowercase with an underscore in front, except at the
  // start: "SessionStart" becomes "session_start".
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

TEST(AuditNamesTest, JsonNamesAreTheSnakeCaseOfVariantNames) {
  EXPECT_EQ(variant_name(EventType::SessionStart), "SessionStart");
  EXPECT_EQ(variant_name(EventType::InvalidRequest), "InvalidRequest");
  EXPECT_EQ(variant_name(EventType::BulkRevealChallengeCompleted), "BulkRevealChallengeCompleted");
  // Relies on the enum's values running from 0 through InvalidRequest with no gaps, so every
  // variant in that range is checked.
  for (int i = 0; i <= static_cast<int>(EventType::InvalidRequest); ++i) {
    const auto type = static_cast<EventType>(i);
    EXPECT_EQ(json_name(type), snake_case(variant_name(type)));
  }
  EXPECT_EQ(variant_name(AuditResult::Pending), "Pending");
  EXPECT_EQ(json_name(AuditResult::Success), "success");
  EXPECT_EQ(json_name(AuditResult::Failure), "failure");
  EXPECT_EQ(json_name(AuditResult::Pending), "pending");
}

TEST(AuditEventTest, NewEventHasOnlyTheFourAlwaysPresentKeys) {
  const auto before = std::chrono::system_clock::now();
  // The event's millisecond timestamp must fall between the two clock readings taken around make.
  const AuditEvent event = AuditEvent::make(EventType::DaemonStart, AuditResult::Success);
  const auto after = std::chrono::system_clock::now();
  const auto ms = [](auto t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(event.timestamp, ms(before));
  EXPECT_LE(event.timestamp, ms(after));
  EXPECT_EQ(event.timestamp_iso, format_timestamp(event.timestamp / 1000));  // one clock reading for both

  // A fresh event serialises just these four keys in this order; no optional key appears with an
  // empty value.
  EXPECT_EQ(event.to_json(), "{\"timestamp\":" + std::to_string(event.timestamp) + ",\"timestamp_iso\":\"" +
                                 event.timestamp_iso + "\",\"event_type\":\"daemon_start\",\"result\":\"success\"}");
}

TEST(AuditEventTest, FullEventSerialisesEveryKeyInFieldOrder) {
  AuditEvent event = AuditEvent::make(EventType::CommandRun, AuditResult::Failure)
                         .with_client("first")
                         .with_command("echo hi")
                         .with_error("bad \"x\" \\ \n\t\x01 caf\xc3\xa9")
                         .with_secret_name("API_KEY")
                         .with_client("remote:127.0.0.1:9000");  // a later call replaces the field
  // Fixed values make the JSON deterministic; to_json writes the stored timestamp_iso as it is,
  // without recomputing it from timestamp.
  event.timestamp = 1781829683123;
  event.timestamp_iso = "2026-06-19T00:41:23Z";
  event.secret_count = 3;
  event.ttl = 3600;
  event.exit_code = -1;
  EXPECT_EQ(event.to_json(),
            R"({"timestamp":1781829683123,"timestamp_iso":"2026-06-19T00:41:23Z","event_type":"command_run",)"
            R"("result":"failure","command":"echo hi","error":"bad \"x\" \\ \n\t\u0001 caf)"
            "\xc3\xa9"
            R"(","secret_count":3,"secret_name":"API_KEY","ttl":3600,"client_id":"remote:127.0.0.1:9000",)"
            R"("exit_code":-1})");
}

TEST(AuditEventTest, OptionalKeysAppearOnlyWhenSet) {
  AuditEvent event = AuditEvent::make(EventType::DaemonStart, AuditResult::Success).with_client("remote:[::1]:1");
  event.timestamp = 0;
  event.timestamp_iso = format_timestamp(0);
  EXPECT_EQ(event.to_json(), R"({"timestamp":0,"timestamp_iso":"1970-01-01T00:00:00Z","event_type":"daemon_start",)"
                             R"("result":"success","client_id":"remote:[::1]:1"})");

  // Assigning a new event clears every optional field. A set empty command and set zero counts are
  // still written, so presence depends on being set, not on being non-zero.
  event = AuditEvent::make(EventType::CommandRun, AuditResult::Success).with_command("");
  event.exit_code = 0;
  event.secret_count = 0;
  const std::string json = event.to_json();
  EXPECT_NE(json.find(R"("result":"success","command":"","secret_count":0,"exit_code":0})"), std::string::npos)
      << json;
}

// --- format_timestamp -----------------------------------------------------------------------------------------

TEST(FormatTimestampTest, Table) {
  // Covers day ends, leap days under the 4, 100 and 400 rules, a year past four digits, and the
  // largest 64-bit second count.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // 2000 is a leap year (divisible by 400)
      {951868800, "2000-03-01T00:00:00Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {1781829683, "2026-06-19T00:41:23Z"},
      {4102358400, "2099-12-31T00:00:00Z"},
      {4102444800, "2100-01-01T00:00:00Z"},
      {4107456000, "2100-02-28T00:00:00Z"},  // 2100 is not: 1 March follows 28 February
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {18446744073709551615u, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(format_timestamp(seconds), expected) << seconds;
}

TEST(FormatTimestampTest, AgreesWithADayByDayCalendarWalk) {
  const auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  int year = 1970, month = 1, day = 1;
  char expected[32];
  for (std::uint64_t days = 0; year < 2500; ++days) {
    // Spreads the time of day over the day: for days = 1, 86400 + 7919 = 94319 seconds, which is
    // 02:11:59 on the second day.
    const std::uint64_t second = days * 86400 + (days * 7919) % 86400;  // a varying time of day
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day,
                  static_cast<int>(second % 86400 / 3600), static_cast<int>(second % 3600 / 60),
                  static_cast<int>(second % 60));
    ASSERT_EQ(format_timestamp(second), expected);
    const int month_length[] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The comma operator resets the day and advances the month in one statement. month_length is
    // rebuilt each iteration, so February follows the current year's leap rule.
    if (++day > month_length[month - 1]) day = 1, ++month;
    if (month > 12) month = 1, ++year;
  }
}

// --- with_command: truncation and redaction ------------------------------------------------------------------

std::string command_of(std::string_view text) {
  // with_command always sets command, even to an empty string, so dereferencing the optional here
  // is expected to succeed.
  return *AuditEvent::make(EventType::CommandRun, AuditResult::Success).with_command(text).command;
}

// `n` bytes of a command no redaction rule touches.
std::string plain(std::size_t n) {
  // Repeats "ls -l; " and cuts it to n bytes, giving text with no quotes and no long base64 or hex
  // runs.
  std::string s;
  while (s.size() < n) s += "ls -l; ";
  s.resize(n);
  return s;
}

TEST(WithCommandTest, TruncatesOnlyPast500BytesAndNeverSplitsACharacter) {
  EXPECT_EQ(command_of(""), "");
  EXPECT_EQ(command_of(plain(500)), plain(500));
  // Past 500 bytes only the first 200 survive, followed by the 14-byte marker: 200 + 14 = 214.
  EXPECT_EQ(command_of(plain(501)), plain(200) + "...[truncated]");
  EXPECT_EQ(command_of(plain(501)).size(), 214u);

  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac";
  struct Case {
    std::string head;  // the command's start; padded with plain bytes past 500
    std::size_t kept;  // bytes of `head` that survive
  };
  const std::vector<Case> cases = {
      {plain(199) + e_acute, 199},  // byte 200 is the second byte of a 2-byte character
      {plain(198) + euro, 198},     // ... the third byte of a 3-byte character
      {plain(199) + euro, 199},     // ... the second byte of a 3-byte character
      {plain(200) + euro, 200},     // a character that starts at byte 200 is simply left out
      {plain(198) + e_acute, 200},  // a character that ends at byte 199 stays whole
  };
  for (const auto& c : cases) {
    // Pads each head to 600 bytes so every case goes past the 500-byte threshold and gets
    // truncated.
    const std::string command = c.head + plain(600 - c.head.size());
    EXPECT_EQ(command_of(command), c.head.substr(0, c.kept) + "...[truncated]") << c.kept;
  }
}

TEST(WithCommandTest, RedactsEachPatternAtItsBoundary) {
  const auto rep = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // 1. quoted runs of 20+ characters, either quote opening or closing
      {"echo \"" + rep("a", 19) + "\"", "echo \"" + rep("a", 19) + "\""},
      {"echo \"" + rep("a", 20) + "\"", "echo \"[REDACTED]\""},
      {"KEY='" + rep("s3 cr", 5) + "' run", "KEY=\"[REDACTED]\" run"},
      {"x '" + rep("b", 20) + "\" y", "x \"[REDACTED]\" y"},
      {"'" + rep("a", 10) + "\n" + rep("b", 10) + "'", "\"[REDACTED]\""},  // line feeds count too
      // a quote of the other kind ends the run: only the part after it can match
      {"\"short'" + rep("c", 20) + "\"", "\"short\"[REDACTED]\""},
      {"\"" + rep("c", 10) + "'" + rep("d", 10) + "\"", "\"" + rep("c", 10) + "'" + rep("d", 10) + "\""},
      // counts are characters, not bytes: 19 two-byte characters stay
      {"'" + rep(e_acute, 19) + "'", "'" + rep(e_acute, 19) + "'"},
      {"'" + rep(e_acute, 20) + "'", "\"[REDACTED]\""},
      // the first match ends at its closing quote; matching resumes after it
      {"'" + rep("a", 20) + "'" + rep("b", 4) + "'", "\"[REDACTED]\"" + rep("b", 4) + "'"},
      {"A='" + rep("a", 20) + "' B='" + rep("b", 25) + "'", "A=\"[REDACTED]\" B=\"[REDACTED]\""},
      // 2. base64-alphabet runs of 44+
      {"token " + rep("Ab+/", 10) + "QQ=", "token " + rep("Ab+/", 10) + "QQ="},  // 43
      {"token " + rep("Ab+/", 11), "token [REDACTED_B64]"},                      // 44
      {"\"" + rep("Q", 50) + "\"", "\"[REDACTED]\""},  // the quote rule runs first
      // 3. "0x" and 20+ hex digits; with 42+ digits the base64 rule has already taken the run
      {"addr 0x" + rep("f", 19), "addr 0x" + rep("f", 19)},
      {"addr 0x" + rep("f", 20), "addr [REDACTED_HEX]"},
      {"addr 0x" + rep("aB", 20) + "c", "addr [REDACTED_HEX]"},  // 41 digits
      {"addr 0x" + rep("aB", 21), "addr [REDACTED_B64]"},        // 42 digits
      // 4. 64 hex digits are a base64 run first
      {"sha " + rep("0123456789abcdef", 4), "sha [REDACTED_B64]"},
  };
  // The input is printed with any failure, since many cases differ only in a run length.
  for (const auto& [input, expected] : cases) EXPECT_EQ(command_of(input), expected) << input;
}

TEST(WithCommandTest, RedactionAppliesAfterTruncation) {
  // A secret past byte 200 is cut away; one inside the kept part is still redacted.
  const std::string secret(60, 'Z');
  // Before the plain text there are 5 + 60 + 2 = 67 bytes, so the kept 200 bytes hold 133 plain
  // bytes. The 60-byte run is then at least 44 base64 characters, so it is redacted after
  // truncation.
  EXPECT_EQ(command_of("echo " + secret + "; " + plain(500)),
            "echo [REDACTED_B64]; " + plain(200 - 7 - secret.size()) + "...[truncated]");
  // The secret starts at byte 300, beyond the 200 kept bytes, so only the truncation marker shows.
  EXPECT_EQ(command_of(plain(300) + secret + plain(300)), plain(200) + "...[truncated]");
}

// --- the audit file -------------------------------------------------------------------------------------------
// AUDIT_LOGGER is set once per process, so each scenario runs in a forked child with a fresh one.

template <class Body>
void in_fresh_process(Body body) {
  // The child exits with 1 if any expectation inside it failed, which turns a failure in the child
  // into a failed EXPECT_EXIT in the parent. _Exit skips destructors and atexit handlers, so
  // stdout is flushed by hand first.
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

class AuditFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so pattern then holds the created directory's
    // path.
    char pattern[] = "/tmp/zelk-audit-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // 0xffff can never be a value masked with 07777, so a missing path never matches an expected
    // mode.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
  }
  static std::string today() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The first 10 characters of the ISO string are its date part, which is what the file name
    // carries.
    return format_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count()).substr(0, 10);
  }

  fs::path root_;
};

TEST_F(AuditFileTest, CreatesPrivateDirectoriesAndFileAndAppendsOneLinePerEvent) {
  in_fresh_process([&] {
    // Nothing is configured yet in this new process.
    EXPECT_TRUE(audit_file_path().empty());
    ::umask(0);  // the modes must not depend on a restrictive umask
    const fs::path dir = root_ / "nested" / "audit";
    // Creates both missing directory levels; each gets mode 0700 even with the umask cleared.
    init_audit_logger(dir);

    const fs::path file = audit_file_path();
    EXPECT_EQ(file.parent_path(), dir);
    EXPECT_EQ(file.filename(), "audit-" + today() + ".jsonl");
    EXPECT_EQ(mode_of(root_ / "nested"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    AuditEvent first = AuditEvent::make(EventType::DaemonStart, AuditResult::Success);
    AuditEvent second = AuditEvent::make(EventType::CommandRun, AuditResult::Failure).with_command("echo é");
    second.exit_code = 2;
    const std::string expected = first.to_json() + "\n" + second.to_json() + "\n";
    log_event(first);
    EXPECT_EQ(read(file), first.to_json() + "\n");  // on disk when log_event returns
    log_event(second);
    EXPECT_EQ(read(file), expected);

    // A second init keeps the first file.
    init_audit_logger(root_ / "other");
    EXPECT_EQ(audit_file_path(), file);
    log_event(AuditEvent::make(EventType::DaemonStop, AuditResult::Success));
    EXPECT_NE(read(file).find("\"daemon_stop\""), std::string::npos);
    // The second init creates no file of its own.
    EXPECT_FALSE(fs::exists(root_ / "other" / file.filename()));
  });
}

TEST_F(AuditFileTest, AppendsToAnExistingFileOfTheDay) {
  in_fresh_process([&] {
    const fs::path file = root_ / ("audit-" + today() + ".jsonl");
    // The pre-existing line must survive, so the file is opened for appending rather than
    // truncated.
    std::ofstream(file) << "{\"earlier\":1}\n";
    init_audit_logger(root_);
    ASSERT_EQ(audit_file_path(), file);
    const AuditEvent event = AuditEvent::make(EventType::ClientConnect, AuditResult::Success);
    log_event(event);
    EXPECT_EQ(read(file), "{\"earlier\":1}\n" + event.to_json() + "\n");
  });
}

TEST_F(AuditFileTest, DefaultDirectoryIsUnderHome) {
  in_fresh_process([&] {
    const fs::path home = root_ / "home";
    ::setenv("HOME", home.c_str(), 1);
    init_audit_logger();
    EXPECT_EQ(audit_file_path(), home / ".zelk" / "audit" / ("audit-" + today() + ".jsonl"));
    EXPECT_EQ(mode_of(home / ".zelk"), 0700u);
    EXPECT_EQ(mode_of(home / ".zelk" / "audit"), 0700u);
    EXPECT_TRUE(fs::exists(audit_file_path()));
  });
}

TEST_F(AuditFileTest, ConcurrentEventsAreWholeLines) {
  in_fresh_process([&] {
    init_audit_logger(root_);
    logging::logger(logging::Target::Audit).set_level(spdlog::level::warn);  // spare the test log 1600 lines
    constexpr int threads = 8, per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t] {
        for (int i = 0; i < per_thread; ++i) {
          // Characters no redaction rule touches, one per thread.
          AuditEvent event = AuditEvent::make(EventType::CommandRun, AuditResult::Success)
                                 .with_command("echo " + std::string(300, "!#$%&()*"[t]));
          event.exit_code = i;
          log_event(std::move(event));
        }
      });
    }
    for (auto& w : workers) w.join();

    // Each line is one whole event: one object, its command a run of one thread's character.
    const auto whole = [](const std::string& line) {
      const std::string key = "\"command\":\"echo ";
      const auto at = line.find(key);
      if (line.rfind("{\"timestamp\":", 0) != 0 || line.back() != '}' || at == std::string::npos) return false;
      // 301 bytes are the 300-character run plus its closing quote. run[0] sets the expected
      // character, so a run that mixes threads fails.
      const std::string run = line.substr(at + key.size(), 301);
      // Exactly one opening brace rules out two records joined on one line.
      return std::count(line.begin(), line.end(), '{') == 1 && run == std::string(300, run[0]) + "\"";
    };
    std::istringstream lines(read(audit_file_path()));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      ASSERT_TRUE(whole(line)) << line;
    }
    // Lines are also counted: 8 × 200 = 1600, so no event was lost.
    EXPECT_EQ(count, threads * per_thread);
  });
}

TEST_F(AuditFileTest, UnusableDirectoryDropsEventsButStillLogsThem) {
  in_fresh_process([&] {
    std::ostringstream log;
    logging::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    // A regular file where a directory should be: fails even for root.
    std::ofstream(root_ / "plain") << "x";
    const fs::path dir = root_ / "plain" / "audit";
    init_audit_logger(dir);
    // The path is still reported from the requested directory even though the file could not be
    // created.
    EXPECT_EQ(audit_file_path().parent_path(), dir);
    log_event(AuditEvent::make(EventType::DaemonStart, AuditResult::Success));
    EXPECT_FALSE(fs::exists(audit_file_path()));
    // The dropped event still reaches the ordinary log, written with variant names rather than
    // JSON names.
    EXPECT_NE(log.str().find("zelk_daemon::audit: Audit: DaemonStart event_type=DaemonStart result=Success\n"),
              std::string::npos)
        << log.str();
  });
}

TEST(AuditLogTest, EventsBeforeInitAreOnlyLogged) {
  in_fresh_process([] {
    std::ostringstream log;
    logging::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    log_event(AuditEvent::make(EventType::CommandRun, AuditResult::Pending).with_command("true"));
    EXPECT_TRUE(audit_file_path().empty());
    // Before init, events are only written to the ordinary log, marked as having no logger.
    EXPECT_NE(log.str().find(" INFO zelk_daemon::audit: Audit event (logger not initialized) "
                             "event_type=CommandRun result=Pending\n"),
              std::string::npos)
        << log.str();
  });
}

}  // namespace
}  // namespace zelk
