// The session-administration requests and the wire framing, through the real daemon, with their audit records.
#include <gtest/gtest.h>

#include <thread>

#include "daemon_fixture.hpp"

namespace zelk::testing {
namespace {

class SessionRequests : public ::testing::Test {
 protected:
  Daemon daemon;
  Client client{daemon.socket_path()};

  // Sends one request line and returns the daemon's reply line, both as raw text, so the tests
  // compare exact JSON bytes, including member order.
  std::string ask(const std::string& line) { return client.request(line); }
  // Reduces the audit file to one "event/outcome field=value" string per record, keeping only the
  // listed fields; tests compare the whole list, so an extra or missing record fails them.
  std::vector<std::string> audit_summary() {
    return daemon.audit_summary({"error", "secret_count", "ttl", "secret_name", "command", "exit_code"});
  }
};

TEST_F(SessionRequests, FreshDaemonHasNoSession) {
  // A status on a fresh daemon succeeds with active false, while list, extend and add_secrets are
  // refused; the audit check below shows status writes no record.
  EXPECT_EQ(ask("{\"method\":\"status\"}"), "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}");
  EXPECT_EQ(ask("{\"method\":\"list\"}"), "{\"success\":false,\"error\":\"No active session\"}");
  EXPECT_EQ(ask("{\"method\":\"extend\",\"params\":{}}"), "{\"success\":false,\"error\":\"No active session\"}");
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"A\":\"1\"}}}"),
            "{\"success\":false,\"error\":\"No active session\"}");
  EXPECT_EQ(audit_summary(), (std::vector<std::string>{
                                 "secret_list/failure error=\"No active session\"",
                                 "session_extend/failure error=\"No active session\"",
                                 "secrets_added/failure error=\"No active session\"",
                             }));
}

TEST_F(SessionRequests, StoreListExtendAddClear) {
  // The store itself leaves no record in the audit summary checked at the end; only the list, add,
  // extend and clear that follow do.
  EXPECT_EQ(ask(store_request({{"b", "1"}, {"A", "2"}, {"a", "3"}}, 3600)), "{\"success\":true}");
  const json::Value status = client.request_json("{\"method\":\"status\"}");
  const auto remaining = *member(status, {"data", "remaining"})->as_uint();
  // One second may tick between the store and the status, so either 3600 or 3599 is accepted.
  EXPECT_TRUE(remaining == 3600 || remaining == 3599) << remaining;
  // Names come back sorted byte-wise: "A" (0x41) sorts before "a" (0x61), which sorts before "b".
  EXPECT_EQ(ask("{\"method\":\"list\"}"), "{\"success\":true,\"data\":{\"names\":[\"A\",\"a\",\"b\"]}}");
  // The count is the number of entries sent (2), not the number of new names: "a" overwrites an
  // existing entry and only "c" is new.
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"a\":\"new\",\"c\":\"4\"}}}"),
            "{\"success\":true,\"data\":{\"count\":2}}");
  // A TTL of 0 makes the session unlimited, reported as remaining -1.
  EXPECT_EQ(ask("{\"method\":\"extend\",\"params\":{\"ttl\":0}}"), "{\"success\":true,\"data\":{\"remaining\":-1}}");
  const std::string extended = ask("{\"method\":\"extend\",\"params\":{\"ttl\":60}}");
  EXPECT_TRUE(extended == "{\"success\":true,\"data\":{\"remaining\":60}}" ||
              extended == "{\"success\":true,\"data\":{\"remaining\":59}}")
      << extended;
  // 86401 is one over the 86400 maximum, so the extend is refused and audited as a failure.
  EXPECT_EQ(ask("{\"method\":\"extend\",\"params\":{\"ttl\":86401}}"),
            "{\"success\":false,\"error\":\"TTL too large (max 86400)\"}");
  EXPECT_EQ(ask("{\"method\":\"clear\"}"), "{\"success\":true}");
  EXPECT_EQ(ask("{\"method\":\"status\"}"), "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}");
  // The list record counts the 3 names it returned, before the add; each extend records its
  // requested TTL, including the refused one as an error.
  EXPECT_EQ(audit_summary(), (std::vector<std::string>{
                                 "secret_list/success secret_count=3",
                                 "secrets_added/success secret_count=2",
                                 "session_extend/success ttl=0",
                                 "session_extend/success ttl=60",
                                 "session_extend/failure error=\"TTL too large (max 86400)\"",
                                 "session_end/success",
                             }));
  // Values never reach the audit file or the log.
  for (const auto& line : daemon.audit_lines()) EXPECT_EQ(line.find("new"), std::string::npos) << line;
  // The daemon's log reports the initial store with its count and TTL even though the audit file
  // does not.
  EXPECT_NE(daemon.stdout_text().find("Session stored with 3 secrets, TTL: 3600s"), std::string::npos);
}

TEST_F(SessionRequests, StoreRefusals) {
  const std::string good_token = std::string(43, 'A') + "=";
  const struct {
    std::string token;
    std::uint64_t ttl;
    std::string error;
  } cases[] = {
      {std::string(43, 'A'), 60, "Invalid base64 token"},         // padding missing
      {std::string(42, 'A') + "B=", 60, "Invalid base64 token"},  // non-zero trailing bits
      {" " + good_token, 60, "Invalid base64 token"},
      {std::string(40, 'A') + "AA==", 60, "Invalid token size (must be 32 bytes)"},  // 31 bytes
      {std::string(44, 'A'), 60, "Invalid token size (must be 32 bytes)"},           // 33 bytes
      {std::string(44, 'A'), 86401, "Invalid token size (must be 32 bytes)"},        // size is checked first
      {good_token, 86401, "TTL too large (max 86400)"},
  };
  // An unlimited session is stored first, so any refused store below that replaced or changed it
  // would show in the status and list checks after the loop.
  ASSERT_EQ(ask(store_request({{"K", "v"}}, 0)), "{\"success\":true}");
  for (const auto& c : cases) {
    // Every case sends an empty secrets map; only the token and the TTL vary.
    const std::string line = "{\"method\":\"store\",\"params\":{\"token\":\"" + c.token +
                             "\",\"secrets\":{},\"ttl\":" + std::to_string(c.ttl) + "}}";
    EXPECT_EQ(ask(line), "{\"success\":false,\"error\":\"" + c.error + "\"}") << c.token;
  }
  // The earlier session is untouched, unlimited, and no store wrote an audit record.
  EXPECT_EQ(ask("{\"method\":\"status\"}"), "{\"success\":true,\"data\":{\"active\":true,\"remaining\":-1}}");
  EXPECT_EQ(ask("{\"method\":\"list\"}"), "{\"success\":true,\"data\":{\"names\":[\"K\"]}}");
  // Only the list after the loop is audited; none of the refused stores adds a record.
  EXPECT_EQ(audit_summary(), (std::vector<std::string>{"secret_list/success secret_count=1"}));
}

// At its expiry instant the session's values are wiped from memory; clients see what an expired session always
// showed, and an extend just before the instant moves the wipe.
TEST_F(SessionRequests, ExpiredSessionIsWipedAndRefusesListButKeepsNothingActive) {
  // This log line is how the test learns the wipe happened, without polling status.
  const std::string wiped = "Session expired; its values were wiped from memory";
  // A 2-second session, shortened by the extend below to 1 second from that moment, so the wipe
  // happens on the extended deadline.
  ASSERT_EQ(ask(store_request({{"K", "v"}}, 2)), "{\"success\":true}");
  // Only the prefix is checked, because the remaining value can be 1 or 0 depending on timing.
  EXPECT_EQ(ask("{\"method\":\"extend\",\"params\":{\"ttl\":1}}").rfind("{\"success\":true", 0), 0u);
  // Five seconds of slack over the one-second deadline.
  ASSERT_TRUE(daemon.wait_for_output(wiped, std::chrono::seconds(5)));
  EXPECT_EQ(ask("{\"method\":\"status\"}"), "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}");
  EXPECT_EQ(ask("{\"method\":\"list\"}"), "{\"success\":false,\"error\":\"No active session\"}");
  EXPECT_EQ(ask("{\"method\":\"extend\",\"params\":{}}"), "{\"success\":false,\"error\":\"No active session\"}");
  EXPECT_EQ(ask("{\"method\":\"reveal\",\"params\":{\"name\":\"K\"}}"),
            "{\"success\":false,\"error\":\"No active session\"}");
  // A new store works as ever, and an unlimited session is never wiped.
  ASSERT_EQ(ask(store_request({{"K", "v"}}, 0)), "{\"success\":true}");
  EXPECT_EQ(ask("{\"method\":\"list\"}"), "{\"success\":true,\"data\":{\"names\":[\"K\"]}}");
  const std::string out = daemon.stdout_text();
  // find equal to rfind means the wipe message appears exactly once (the earlier ASSERT proved it
  // is present), so the unlimited session stored afterwards was not wiped.
  EXPECT_EQ(out.find(wiped), out.rfind(wiped)) << out;
}

TEST_F(SessionRequests, InvalidRequestsAreAnsweredAndAuditedWithoutTheirText) {
  // The client sees the parser's message with its position; the audit summary below keeps that
  // position but hides request values.
  EXPECT_EQ(ask(""), "{\"success\":false,\"error\":\"Invalid request: EOF while parsing a value at line 2 column 0\"}");
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":\"hunter2-secret\"}}"),
            "{\"success\":false,\"error\":\"Invalid request: invalid type: string \\\"hunter2-secret\\\", expected a "
            "map at line 1 column 60\"}");
  // Numbers and method names are request values too: the client sees them, the audit file does not.
  EXPECT_EQ(ask("{\"method\":\"reveal_confirm\",\"params\":{\"challenge\":\"c\",\"code\":918273}}"),
            "{\"success\":false,\"error\":\"Invalid request: invalid type: integer `918273`, expected a string at "
            "line 1 column 66\"}");
  // The offset is the length of the fixed prefix: `{"success":false,"error":"` is 26 characters
  // and "Invalid request: " is 17, so the variant message starts at 43.
  EXPECT_EQ(ask("{\"method\":\"hunter2pass\"}").find("unknown variant `hunter2pass`"), 43u);
  // In the audit file each value from the request is replaced by [REDACTED] while the parser's
  // surrounding text, the list of allowed methods and the column stay.
  EXPECT_EQ(audit_summary(),
            (std::vector<std::string>{
                "invalid_request/failure error=\"EOF while parsing a value at line 2 column 0\"",
                "invalid_request/failure error=\"invalid type: string \\\"[REDACTED]\\\", expected a map at line 1 "
                "column 60\"",
                "invalid_request/failure error=\"invalid type: integer `[REDACTED]`, expected a string at line 1 "
                "column 66\"",
                "invalid_request/failure error=\"unknown variant `[REDACTED]`, expected one of `store`, `clear`, "
                "`status`, `list`, `run`, `reveal`, `reveal_confirm`, `reveal_all`, `reveal_all_confirm`, "
                "`add_secrets`, `unlock`, `check_hello`, `extend`, `backup_key`, `migrate` at line 1 column 23\"",
            }));
  const std::string log = daemon.stdout_text();
  // The log and every raw audit line are checked, not just the summarised fields.
  for (const char* value : {"hunter2", "918273"}) EXPECT_EQ(log.find(value), std::string::npos) << value;
  for (const auto& line : daemon.audit_lines()) {
    for (const char* value : {"hunter2", "918273"}) EXPECT_EQ(line.find(value), std::string::npos) << line;
  }
}

TEST_F(SessionRequests, FramingPipelinesHalfCloseAndLongLines) {
  // Two requests in one write, then one without its line feed before a half-close.
  client.send_raw("{\"method\":\"status\"}\n{\"method\":\"list\"}\n{\"method\":\"clear\"}");
  EXPECT_EQ(client.read_line(), "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}");
  EXPECT_EQ(client.read_line(), "{\"success\":false,\"error\":\"No active session\"}");
  client.shutdown_write();
  EXPECT_EQ(client.read_line(), "{\"success\":true}");
  // After the last reply the daemon closes the connection, so the read sees end of stream.
  EXPECT_EQ(client.read_line(), std::nullopt);

  // A line of several MiB within the cap is read whole; a carriage return before the line feed is fine.
  Client big(daemon.socket_path());
  // 5 MiB of one byte, large enough to need many reads but below the cap that the 17 MiB write
  // below exceeds.
  std::string value(5 * 1024 * 1024, 'x');
  EXPECT_EQ(big.request(store_request({{"BIG", value}}) + "\r"), "{\"success\":true}");

  // Over the cap: an error line, then the connection closes; the daemon and the session are unaffected.
  Client huge(daemon.socket_path());
  // The oversized write runs on its own thread because the daemon answers and closes before
  // reading it all; a blocking send on the test thread would never reach read_line. The send may
  // fail once the peer closes, so any exception is dropped.
  std::thread writer([&] {
    try {
      huge.send_raw(std::string(17 * 1024 * 1024, 'y'));
    } catch (...) {
    }
  });
  const auto line = huge.read_line();
  // Joined before any ASSERT can return, since the thread holds a reference to huge and an
  // unjoined std::thread would terminate the test.
  writer.join();
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("\"success\":false"), std::string::npos) << *line;
  EXPECT_TRUE(huge.wait_closed());
  Client after(daemon.socket_path());
  // The 5 MiB session stored earlier is still present, so the oversized connection did not reset
  // it.
  EXPECT_EQ(after.request("{\"method\":\"list\"}"), "{\"success\":true,\"data\":{\"names\":[\"BIG\"]}}");
}

TEST_F(SessionRequests, InvalidUtf8ClosesOnlyThatConnection) {
  // Opened before the bad write, so an already open connection is shown to survive.
  Client other(daemon.socket_path());
  // The byte 0xff can never appear in UTF-8; the daemon closes this connection without a reply.
  client.send_raw("{\"method\":\"status\",\"x\":\"\xff\"}\n");
  EXPECT_EQ(client.read_line(), std::nullopt);
  EXPECT_TRUE(daemon.wait_for_output("Read error: stream did not contain valid UTF-8"));
  EXPECT_EQ(other.request("{\"method\":\"status\"}"), "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}");
}

TEST_F(SessionRequests, AbruptClientsAndDeepNestingLeaveTheDaemonServing) {
  // Each client goes out of scope at the end of its pass after sending half a store, twenty times
  // over.
  for (int i = 0; i < 20; ++i) {
    Client c(daemon.socket_path());
    c.send_raw("{\"method\":\"store\",\"params\":{\"token\":\"");  // then vanish mid-request
  }
  // A million unclosed brackets nest arrays past the parser's recursion limit; the reply names the
  // limit instead of the daemon failing.
  EXPECT_NE(ask("{\"method\":\"status\",\"x\":" + std::string(1000000, '[')).find("recursion limit exceeded"),
            std::string::npos);
  EXPECT_EQ(ask("{\"method\":\"status\"}"), "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}");
}

}  // namespace
}  // namespace zelk::testing
