// The reveal requests through the real daemon: the two-step exchanges, their refusals, the limits on pending
// challenges, what store and clear do to outstanding challenges, and the audit records each step leaves.
// Expiry after 60 seconds is exercised by the session tests with the driven clock, not here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "daemon_fixture.hpp"

namespace zelk::testing {
namespace {

// Every value carries a marker that must never reach the audit file or the log.
const std::vector<std::pair<std::string, std::string>> SECRETS = {
    {"API_KEY", "MARKER-alpha-0b7d"},
    {"db pass \xc3\xbc", "MARKER-beta \"quoted\"\nsecond line"},
    {"SHORT", "MARKER-g"},
};

std::string quoted(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string reveal_line(const std::string& name) {
  return "{\"method\":\"reveal\",\"params\":{\"name\":" + quoted(name) + "}}";
}
std::string confirm_line(const std::string& method, const std::string& challenge, const std::string& code) {
  return "{\"method\":\"" + method + "\",\"params\":{\"challenge\":" + quoted(challenge) +
         ",\"code\":" + quoted(code) + "}}";
}
std::string error_line(const std::string& message) {
  return "{\"success\":false,\"error\":" + quoted(message) + "}";
}

struct Issued {
  std::string challenge, code, prompt;
};

class Reveal : public ::testing::Test {
 protected:
  Daemon daemon;
  Client client{daemon.socket_path()};

  std::string ask(const std::string& line) { return client.request(line); }

  void store_all() { ASSERT_EQ(ask(store_request(SECRETS)), "{\"success\":true}"); }

  // A reveal or reveal_all that must succeed; checks the shape of the challenge.
  Issued issue(const std::string& line) {
    const json::Value r = client.request_json(line);
    Issued out{string_at(r, {"data", "challenge"}), string_at(r, {"data", "code"}), string_at(r, {"data", "prompt"})};
    EXPECT_EQ(out.challenge.size(), 64u) << json::dump(r);
    EXPECT_TRUE(std::all_of(out.challenge.begin(), out.challenge.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << out.challenge;
    EXPECT_EQ(out.code.size(), 6u) << json::dump(r);
    EXPECT_TRUE(std::all_of(out.code.begin(), out.code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << out.code;
    return out;
  }
  Issued issue_single(const std::string& name) { return issue(reveal_line(name)); }
  Issued issue_bulk() { return issue("{\"method\":\"reveal_all\"}"); }

  std::string confirm(const Issued& c) { return ask(confirm_line("reveal_confirm", c.challenge, c.code)); }
  std::string confirm_bulk(const Issued& c) { return ask(confirm_line("reveal_all_confirm", c.challenge, c.code)); }

  // The audit records after start-up, one line each: kind/result and the optional fields present.
  std::vector<std::string> audit_summary() {
    return daemon.audit_summary({"error", "secret_count", "secret_name", "ttl", "command", "exit_code", "client_id"});
  }

  void TearDown() override {
    for (const std::string& where : {daemon.stdout_text(), daemon.stderr_text()}) {
      EXPECT_EQ(where.find("MARKER"), std::string::npos) << where;
    }
    for (const auto& line : daemon.audit_lines()) EXPECT_EQ(line.find("MARKER"), std::string::npos) << line;
  }
};

// Walks one full exchange: the confirmation releases the value, a second confirmation with the
// same challenge is refused as not found, and the audit holds three records in that order. Only
// the issued record carries the secret name.
TEST_F(Reveal, SingleExchangeReleasesTheValueOnce) {
  store_all();
  // The second entry is used because its value holds a double quote and a newline, so the exact
  // response comparison also checks that the value is escaped on the wire.
  const std::string name = SECRETS[1].first;
  const Issued c = issue_single(name);
  EXPECT_EQ(c.prompt, "Reveal secret: " + name);
  EXPECT_EQ(confirm(c), "{\"success\":true,\"data\":{\"value\":" + quoted(SECRETS[1].second) + "}}");
  EXPECT_EQ(confirm(c), error_line("Challenge not found or expired"));
  EXPECT_EQ(audit_summary(), (std::vector<std::string>{
                                 "reveal_challenge_issued/pending secret_name=" + quoted(name),
                                 "reveal_challenge_completed/success",
                                 "reveal_challenge_failed/failure error=\"Challenge not found or expired\"",
                             }));
  // The log may name the secret, because TearDown only looks for the value marker.
  EXPECT_TRUE(daemon.wait_for_output("Challenge created for secret '" + name + "'"));
}

// One wrong code uses up the challenge, so each mangled code needs a fresh challenge. After the
// refusal, even the right code gets "not found".
TEST_F(Reveal, AnyWrongCodeUsesTheChallengeUp) {
  store_all();
  using Mangle = std::string (*)(const std::string&);
  // Six near misses must all be refused. The first digit is changed, with 9 wrapping to 0 and any
  // other digit raised by one, so "493021" becomes "593021". The others add a trailing or a
  // leading space, append a digit, drop the first digit, or send the empty string. None of them
  // may count as a match.
  const Mangle wrong_codes[] = {
      [](const std::string& code) { return std::string(1, code[0] == '9' ? '0' : char(code[0] + 1)) + code.substr(1); },
      [](const std::string& code) { return code + " "; },
      [](const std::string& code) { return " " + code; },
      [](const std::string& code) { return code + "0"; },
      [](const std::string& code) { return code.substr(1); },
      [](const std::string&) { return std::string(); },
  };
  for (const Mangle mangle : wrong_codes) {
    const Issued c = issue_single("API_KEY");
    const std::string bad = mangle(c.code);
    EXPECT_EQ(ask(confirm_line("reveal_confirm", c.challenge, bad)), error_line("Invalid confirmation code"))
        << "code " << c.code << " sent as '" << bad << "'";
    EXPECT_EQ(confirm(c), error_line("Challenge not found or expired")) << c.code;
  }
  // None of the refused challenges stayed pending: a full set of ten can still be issued.
  for (std::size_t i = 0; i < 10; ++i) issue_single("SHORT");
  const std::vector<std::string> audit = audit_summary();
  // One "Invalid confirmation code" record is expected per mangled code. std::count returns a
  // ptrdiff_t, so the array size is cast to compare.
  EXPECT_EQ(std::count(audit.begin(), audit.end(),
                       "reveal_challenge_failed/failure error=\"Invalid confirmation code\""),
            static_cast<std::ptrdiff_t>(std::size(wrong_codes)));
}

// No store ever happens in this test, so every reveal method is refused first for the missing
// session. Only the reveal request records the secret name.
TEST_F(Reveal, EveryMethodRefusesWithoutASession) {
  // Any well-formed id works here, because the session check is answered before the challenge is
  // looked up.
  const std::string id(64, 'a');
  const struct {
    std::string line;
    std::string error;
    std::string audit;
  } cases[] = {
      {"{\"method\":\"reveal_all\"}", "No active session",
       "reveal_challenge_failed/failure error=\"No active session\""},
      {reveal_line("API_KEY"), "No active session",
       "reveal_challenge_failed/failure error=\"No active session\" secret_name=\"API_KEY\""},
      {confirm_line("reveal_confirm", id, "123456"), "No active session",
       "reveal_challenge_failed/failure error=\"No active session\""},
      {confirm_line("reveal_all_confirm", id, "123456"), "No active session",
       "reveal_challenge_failed/failure error=\"No active session\""},
  };
  // The expected records are built in the order the requests are sent, and the audit must match
  // that order exactly.
  std::vector<std::string> expected_audit;
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.line), error_line(c.error)) << c.line;
    expected_audit.push_back(c.audit);
  }
  EXPECT_EQ(audit_summary(), expected_audit);
}

// A missing name is refused before the pending limit is applied. The single-secret limit is ten,
// and the bulk challenge is counted apart from it.
TEST_F(Reveal, MissingNameIsRefusedEvenWithTenPending) {
  store_all();
  EXPECT_EQ(ask(reveal_line("NOPE")), error_line("Secret 'NOPE' not found"));
  // Names are matched exactly.
  EXPECT_EQ(ask(reveal_line("api_key")), error_line("Secret 'api_key' not found"));
  std::vector<Issued> pending;
  // Ten pending API_KEY challenges fill the single-secret limit.
  for (int i = 0; i < 10; ++i) pending.push_back(issue_single("API_KEY"));
  // Even with the limit full, a missing name still gets "not found" rather than "Too many pending
  // challenges".
  EXPECT_EQ(ask(reveal_line("NOPE")), error_line("Secret 'NOPE' not found"));
  EXPECT_EQ(ask(reveal_line("SHORT")), error_line("Too many pending challenges; try again later"));
  // A result of 1 means the response starts with {"success":true right after its opening brace.
  EXPECT_EQ(ask("{\"method\":\"reveal_all\"}").find("\"success\":true"), 1u);  // the bulk slot is separate

  // Confirming one frees its place; the next is admitted and the ten after it refused again.
  EXPECT_EQ(confirm(pending[3]), "{\"success\":true,\"data\":{\"value\":\"MARKER-alpha-0b7d\"}}");
  // Confirming pending[3] freed exactly one place, which this challenge takes, so the next request
  // is refused again.
  const Issued admitted = issue_single("SHORT");
  EXPECT_EQ(ask(reveal_line("SHORT")), error_line("Too many pending challenges; try again later"));
  EXPECT_EQ(confirm(admitted), "{\"success\":true,\"data\":{\"value\":\"MARKER-g\"}}");
  // pending[9] is still valid after the other confirmations, so freeing and refilling a place did
  // not disturb the rest.
  EXPECT_EQ(confirm(pending[9]), "{\"success\":true,\"data\":{\"value\":\"MARKER-alpha-0b7d\"}}");

  const std::vector<std::string> audit = audit_summary();
  // This guards the direct indexing of audit[0] and audit[1] below.
  ASSERT_GE(audit.size(), 4u);
  EXPECT_EQ(audit[0], "reveal_challenge_failed/failure error=\"Secret 'NOPE' not found\" secret_name=\"NOPE\"");
  EXPECT_EQ(audit[1], "reveal_challenge_failed/failure error=\"Secret 'api_key' not found\" secret_name=\"api_key\"");
  // Exactly two SHORT requests were refused for the limit, the one before and the one after the
  // confirmation, and each record carries the name.
  EXPECT_EQ(std::count(audit.begin(), audit.end(),
                       "reveal_challenge_failed/failure error=\"Too many pending challenges; try again later\" "
                       "secret_name=\"SHORT\""),
            2);
}

// One bulk confirmation returns every stored pair as a data.secrets object. The challenge cannot
// be used a second time.
TEST_F(Reveal, BulkExchangeReleasesEverySecretOnce) {
  store_all();
  const Issued c = issue_bulk();
  EXPECT_EQ(c.prompt, "Reveal all secrets");
  const json::Value r = client.request_json(confirm_line("reveal_all_confirm", c.challenge, c.code));
  ASSERT_NE(member(r, {"data", "secrets"}), nullptr) << json::dump(r);
  // The secrets object must have one member per stored name, with each value returned unchanged.
  const json::Object* secrets = member(r, {"data", "secrets"})->as_object();
  ASSERT_NE(secrets, nullptr) << json::dump(r);
  EXPECT_EQ(secrets->size(), SECRETS.size());
  for (const auto& [name, value] : SECRETS) EXPECT_EQ(string_at(r, {"data", "secrets", name.c_str()}), value);
  EXPECT_EQ(confirm_bulk(c), error_line("No pending bulk challenge"));
  EXPECT_EQ(audit_summary(), (std::vector<std::string>{
                                 "bulk_reveal_challenge_issued/pending",
                                 "bulk_reveal_challenge_completed/success secret_count=3",
                                 "reveal_challenge_failed/failure error=\"No pending bulk challenge\"",
                             }));
}

// Only one bulk challenge exists at a time, and a second issue replaces the first. Confirming with
// the replaced nonce is refused and also drops the current challenge. A wrong code drops it in the
// same way.
TEST_F(Reveal, BulkRefusalsUseTheBulkChallengeUp) {
  store_all();
  const Issued first = issue_bulk();
  const Issued second = issue_bulk();  // replaces the first
  EXPECT_EQ(confirm_bulk(first), error_line("Invalid challenge nonce"));
  EXPECT_EQ(confirm_bulk(second), error_line("No pending bulk challenge"));
  const Issued third = issue_bulk();
  // The test sends "000000", or "000001" when that happens to be the real code, so the code sent
  // is always wrong.
  EXPECT_EQ(ask(confirm_line("reveal_all_confirm", third.challenge, third.code == "000000" ? "000001" : "000000")),
            error_line("Invalid confirmation code"));
  EXPECT_EQ(confirm_bulk(third), error_line("No pending bulk challenge"));
  const std::vector<std::string> audit = audit_summary();
  // All three issues are recorded, even though none of them was completed.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "bulk_reveal_challenge_issued/pending"), 3);
  EXPECT_EQ(audit.back(), "reveal_challenge_failed/failure error=\"No pending bulk challenge\"");
}

// With no bulk challenge pending, a single-secret id is simply answered "No pending bulk
// challenge". Once one is pending, the wrong nonce consumes it. The single challenge itself is
// never touched.
TEST_F(Reveal, BulkConfirmWithASingleChallengeIdLeavesItUsable) {
  store_all();
  const Issued single = issue_single("API_KEY");
  EXPECT_EQ(confirm_bulk(single), error_line("No pending bulk challenge"));
  const Issued bulk = issue_bulk();
  EXPECT_EQ(confirm_bulk(single), error_line("Invalid challenge nonce"));
  EXPECT_EQ(confirm_bulk(bulk), error_line("No pending bulk challenge"));  // the wrong nonce used it up
  // And the other way round: a bulk nonce is not a single-secret challenge id.
  const Issued bulk2 = issue_bulk();
  // A bulk nonce sent to reveal_confirm is not found, and bulk2 stays pending, as the confirmation
  // at the end shows.
  EXPECT_EQ(confirm(bulk2), error_line("Challenge not found or expired"));
  EXPECT_EQ(confirm(single), "{\"success\":true,\"data\":{\"value\":\"MARKER-alpha-0b7d\"}}");
  EXPECT_EQ(confirm_bulk(bulk2).find("\"success\":true"), 1u);
}

// While no session exists, both confirmations answer "No active session". After a new store, both
// are gone.
TEST_F(Reveal, StoreAndClearInvalidateOutstandingChallenges) {
  store_all();
  Issued single = issue_single("API_KEY");
  Issued bulk = issue_bulk();
  ASSERT_EQ(ask("{\"method\":\"clear\"}"), "{\"success\":true}");
  EXPECT_EQ(confirm(single), error_line("No active session"));
  EXPECT_EQ(confirm_bulk(bulk), error_line("No active session"));
  store_all();
  EXPECT_EQ(confirm(single), error_line("Challenge not found or expired"));
  EXPECT_EQ(confirm_bulk(bulk), error_line("No pending bulk challenge"));

  // A store over a live session drops its challenges too, even for names it stores again.
  single = issue_single("API_KEY");
  bulk = issue_bulk();
  store_all();
  EXPECT_EQ(confirm(single), error_line("Challenge not found or expired"));
  EXPECT_EQ(confirm_bulk(bulk), error_line("No pending bulk challenge"));

  // add_secrets keeps them, and a confirmed value is the current one.
  single = issue_single("API_KEY");
  // add_secrets does not drop pending challenges. The value is read when the confirmation arrives,
  // not when the challenge is issued.
  ASSERT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"API_KEY\":\"MARKER-new\"}}}"),
            "{\"success\":true,\"data\":{\"count\":1}}");
  EXPECT_EQ(confirm(single), "{\"success\":true,\"data\":{\"value\":\"MARKER-new\"}}");
}

// Eight connections send the identical confirmation at once. Exactly one may get the value and the
// other seven the not-found refusal, so no two of them may both see the challenge as pending.
TEST_F(Reveal, ConcurrentConfirmationsReleaseTheValueOnce) {
  store_all();
  const Issued c = issue_single("API_KEY");
  constexpr int CLIENTS = 8;
  std::vector<std::unique_ptr<Client>> clients;
  // All clients connect before any thread starts, so connection setup is not part of the race.
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(std::make_unique<Client>(daemon.socket_path()));
  std::atomic<int> released{0}, refused{0};
  std::vector<std::thread> threads;
  const std::string line = confirm_line("reveal_confirm", c.challenge, c.code);
  for (auto& cl : clients) {
    // The thread keeps its own raw Client pointer. The line and the counters are captured by
    // reference and stay valid because every thread is joined before the test returns.
    threads.emplace_back([&, raw = cl.get()] {
      const std::string answer = raw->request(line);
      // An answer that matches neither string counts toward neither, so an unexpected response
      // fails one of the two checks below.
      if (answer == "{\"success\":true,\"data\":{\"value\":\"MARKER-alpha-0b7d\"}}") ++released;
      if (answer == error_line("Challenge not found or expired")) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(refused.load(), CLIENTS - 1);
}

}  // namespace
}  // namespace zelk::testing
