/*
 * Tests Session: storing secrets under a 32-byte token with a TTL, expiry measured against a clock
 * the tests set and advance, extending and adding to a session, clearing it, and one-time reveal
 * challenges for one secret or for all of them. The fixture freezes the clock, then stores API_KEY
 * and DB_PASS for an hour, so each test starts from a known, active session and every remaining
 * time is exact. CapturedLog collects what the session logs, and tests match whole lines built by
 * session_line. The expiry test builds its own Session with an observer callback to follow each
 * deadline the session announces.
 */
#include "session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "support/clock.hpp"
#include "observe/logging.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using zelk::testing::CapturedLog;

// Exactly 32 bytes, the only token size store accepts; the rejection cases below show 0, 31 and 33
// refused.
const std::string TOKEN(32, 't');

// Adds the level and target prefix and the trailing newline, so a HasSubstr match must end where
// the message ends and cannot be the start of a longer message.
std::string session_line(const std::string& message) { return "INFO zelk_daemon::session: " + message + "\n"; }

// Counts non-overlapping matches, because the search resumes after the whole needle: "aaaa" holds
// "aa" twice, not three times.
int occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A session stored with API_KEY and DB_PASS at a frozen instant: the clock moves only when a test says so, so
// every reading is exact.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock must be set before store, since store computes the deadline from the current
    // instant.
    clock::set(clock::Instant(std::chrono::hours(1000)));
    // An ASSERT in SetUp stops the test body from running on a session that failed to store.
    ASSERT_TRUE(session.store(TOKEN, {{"API_KEY", "key-value"}, {"DB_PASS", "pw"}}, 3600).ok());
  }

  // Turning success into "<ok>" lets one EXPECT_EQ against an error string also show when a call
  // succeeded that should have failed; auto accepts a Result of any value type.
  std::string error_of(const auto& result) { return result.ok() ? "<ok>" : result.error(); }

  Session session;
};

// ---- store, TTL and expiry ----

TEST_F(SessionTest, RejectedStoreLeavesThePreviousSessionIntact) {
  struct Case {
    std::size_t token_size;
    std::uint64_t ttl;
    std::string error;
  };
  // The row with token size 31 and TTL 86401 reports the token, which pins the order of the two
  // checks; uint64 -1 is the largest possible TTL.
  const std::vector<Case> cases = {
      {31, 3600, "Invalid token size (must be 32 bytes)"},
      {33, 3600, "Invalid token size (must be 32 bytes)"},
      {0, 3600, "Invalid token size (must be 32 bytes)"},
      {31, 86401, "Invalid token size (must be 32 bytes)"},  // the token is checked first
      {32, 86401, "TTL too large (max 86400)"},
      {32, std::uint64_t(-1), "TTL too large (max 86400)"},
  };
  // A master key and a pending challenge set up before the failed stores let the loop check that
  // neither is dropped.
  session.set_master_key("bWFzdGVyLWtleQ==");
  const auto challenge = session.create_challenge("API_KEY");
  ASSERT_TRUE(challenge.ok());
  for (const auto& c : cases) {
    // A different secret name makes any partial store visible in secret_names.
    const Result<void> stored = session.store(std::string(c.token_size, 'x'), {{"OTHER", "o"}}, c.ttl);
    EXPECT_EQ(error_of(stored), c.error) << c.token_size << " bytes, TTL " << c.ttl;
    EXPECT_TRUE(session.is_active());
    EXPECT_THAT(session.secret_names(), ::testing::Optional(ElementsAre("API_KEY", "DB_PASS")));
    EXPECT_EQ(session.master_key(), "bWFzdGVyLWtleQ==");
    // Still exactly 3600 because the clock has not moved since SetUp.
    EXPECT_EQ(session.remaining_secs(), 3600);
  }
  // The challenge issued before six rejected stores is still honoured.
  EXPECT_EQ(*session.validate_challenge(challenge->id, challenge->code), "key-value");
}

TEST_F(SessionTest, StoreReplacesEverythingAndLogsTheGivenTtl) {
  session.set_master_key("bWFzdGVyLWtleQ==");
  const auto single = session.create_challenge("API_KEY");
  const auto bulk = session.create_bulk_challenge();
  ASSERT_TRUE(single.ok() && bulk.ok());

  CapturedLog log;
  // 86400 is the largest TTL store accepts.
  ASSERT_TRUE(session.store(TOKEN, {{"NEW", "n"}}, 86400).ok());
  EXPECT_THAT(log.text(), HasSubstr(session_line("Session cleared")));
  EXPECT_THAT(log.text(), HasSubstr(session_line("Session stored with 1 secrets, TTL: 86400s")));
  EXPECT_THAT(session.secret_names(), ::testing::Optional(ElementsAre("NEW")));
  // A successful store drops the master key along with the old secrets.
  EXPECT_EQ(session.master_key(), std::nullopt);
  EXPECT_EQ(session.remaining_secs(), 86400);
  // Old single and bulk challenges do not survive the replacement.
  EXPECT_EQ(error_of(session.validate_challenge(single->id, single->code)), "Challenge not found or expired");
  EXPECT_EQ(error_of(session.validate_bulk_challenge(bulk->id, bulk->code)), "No pending bulk challenge");
}

TEST_F(SessionTest, RemainingRoundsDownAndAnExpiredSessionActsAsNone) {
  // Bytewise order puts "A" (0x41) before "a" (0x61) before "b", and the UTF-8 bytes C3 A9 last.
  ASSERT_TRUE(session.store(TOKEN, {{"b", "1"}, {"A", "2"}, {"a", "3"}, {"\xc3\xa9", "4"}}, 100).ok());
  clock::advance(50s);
  EXPECT_EQ(session.remaining_secs(), 50);
  // 99.5 s of 100 have passed: the half second left rounds down to 0 while the session stays
  // active.
  clock::advance(49s + 500ms);
  EXPECT_TRUE(session.is_active());
  EXPECT_EQ(session.remaining_secs(), 0);  // the last second
  EXPECT_NE(session.secrets(), nullptr);

  // 100.001 s have passed, one millisecond past the TTL, so the session now counts as expired.
  clock::advance(501ms);
  EXPECT_FALSE(session.is_active());
  EXPECT_EQ(session.remaining_secs(), 0);
  EXPECT_EQ(session.secrets(), nullptr);
  // Every mutating call on an expired session is refused with the same error.
  EXPECT_EQ(error_of(session.add_secrets({{"X", "x"}})), "No active session");
  EXPECT_EQ(error_of(session.extend(std::nullopt)), "No active session");
  EXPECT_EQ(error_of(session.extend(60)), "No active session");
  EXPECT_EQ(error_of(session.create_challenge("A")), "No active session");
  EXPECT_EQ(error_of(session.create_bulk_challenge()), "No active session");
  // Names are still listed, sorted bytewise.
  EXPECT_THAT(session.secret_names(), ::testing::Optional(ElementsAre("A", "a", "b", "\xc3\xa9")));

  ASSERT_TRUE(session.store(TOKEN, {{"Z", "z"}}, 100).ok());  // a store revives it
  EXPECT_TRUE(session.is_active());
}

TEST_F(SessionTest, TtlZeroNeverExpires) {
  CapturedLog log;
  // TTL 0 means no deadline; the log still reports it as 0s.
  ASSERT_TRUE(session.store(TOKEN, {{"K", "v"}, {"L", "w"}}, 0).ok());
  EXPECT_THAT(log.text(), HasSubstr(session_line("Session stored with 2 secrets, TTL: 0s")));
  clock::advance(24h * 365);
  EXPECT_TRUE(session.is_active());
  // -1 is how remaining_secs reports an unlimited session.
  EXPECT_EQ(session.remaining_secs(), -1);
  EXPECT_NE(session.secrets(), nullptr);
}

TEST_F(SessionTest, ExtendRestartsTheTtlFromNow) {
  clock::advance(3570s);  // 30 s left of the hour
  CapturedLog log;
  // With no argument the TTL of 3600 restarts from now: the result is 3600, not the 30 s left plus
  // 3600.
  const auto remaining = session.extend(std::nullopt);
  ASSERT_TRUE(remaining.ok());
  EXPECT_EQ(*remaining, 3600);
  EXPECT_THAT(log.text(), HasSubstr(session_line(fmt::format("Session extended, remaining: {}s", *remaining))));

  EXPECT_EQ(*session.extend(120), 120);
  // Rejected at 86401 while 120 s remain from the previous extend; the next check shows those 120
  // s kept running.
  EXPECT_EQ(error_of(session.extend(86401)), "TTL too large (max 86400)");
  clock::advance(60s);
  EXPECT_EQ(session.remaining_secs(), 60);  // the rejected extend changed nothing

  // Extending by 0 makes the session unlimited, reported as -1, and a later extend with no
  // argument keeps it unlimited.
  EXPECT_EQ(*session.extend(0), -1);
  EXPECT_THAT(log.text(), HasSubstr(session_line("Session extended, remaining: -1s")));
  clock::advance(48h);
  EXPECT_TRUE(session.is_active());
  EXPECT_EQ(*session.extend(std::nullopt), -1);  // stays unlimited
}

TEST_F(SessionTest, AddSecretsMergesAndCountsTheEntriesGiven) {
  clock::advance(600s);
  CapturedLog log;
  // DB_PASS overwrites an existing name and TOKEN_2 is new; the count returned is the two entries
  // given, and the total is 3.
  const auto added = session.add_secrets({{"DB_PASS", "new-pw"}, {"TOKEN_2", "t2"}});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, 2U);
  EXPECT_THAT(log.text(), HasSubstr(session_line("Added 2 secret(s) to session (total: 3)")));
  EXPECT_THAT(session.secret_names(), ::testing::Optional(ElementsAre("API_KEY", "DB_PASS", "TOKEN_2")));
  EXPECT_EQ(session.secrets()->at("DB_PASS"), "new-pw");
  // 3600 - 600: adding secrets does not restart the TTL.
  EXPECT_EQ(session.remaining_secs(), 3000);  // the TTL keeps running
}

TEST_F(SessionTest, ClearForgetsEverythingAndCanBeRepeated) {
  session.set_master_key("bWFzdGVyLWtleQ==");
  CapturedLog log;
  // A second clear on an already cleared session succeeds and logs again.
  session.clear();
  session.clear();
  EXPECT_FALSE(session.is_active());
  EXPECT_EQ(session.secret_names(), std::nullopt);
  EXPECT_EQ(session.secrets(), nullptr);
  EXPECT_EQ(session.master_key(), std::nullopt);
  EXPECT_EQ(session.remaining_secs(), 0);
  EXPECT_EQ(occurrences(log.text(), session_line("Session cleared")), 2) << log.text();
}

// ---- the expiry wipe ----

// The observer learns every new expiry instant; the wipe clears values, key and challenges only once the TTL
// has run out, and changes nothing a client can see.
TEST(SessionExpiry, ObserverFollowsTheDeadlineAndTheWipeWaitsForIt) {
  // A start instant different from the fixture's, so the deadlines below can only come from this
  // session.
  const clock::Instant start(std::chrono::hours(2000));
  clock::set(start);
  std::vector<std::optional<clock::Instant>> told;
  // The observer receives every deadline the session announces, or nullopt when it has none.
  Session session([&](std::optional<clock::Instant> at) { told.push_back(at); });

  ASSERT_TRUE(session.store(TOKEN, {{"K", "value-1"}, {"L", "value-2"}}, 100).ok());
  EXPECT_EQ(told.back(), start + 100s);
  EXPECT_EQ(session.expires_at(), start + 100s);
  session.set_master_key("bWFzdGVyLWtleQ==");
  const auto single = session.create_challenge("K");
  ASSERT_TRUE(single.ok());

  clock::advance(40s);
  // Extending by 100 at 40 s moves the deadline to start + 140 s.
  ASSERT_TRUE(session.extend(100).ok());
  EXPECT_EQ(told.back(), start + 140s);

  clock::advance(100s);  // exactly at the TTL: still active, so a timer that fires here only re-arms
  const std::size_t before = told.size();
  // At exactly the deadline the session is still active, so no wipe happens, yet the observer is
  // told the same deadline once more.
  EXPECT_FALSE(session.wipe_if_expired());
  EXPECT_EQ(told.size(), before + 1);
  EXPECT_EQ(told.back(), start + 140s);
  EXPECT_TRUE(session.is_active());

  clock::advance(1ms);
  CapturedLog log;
  // One millisecond past the deadline the wipe runs and reports true; the next call finds nothing
  // left to wipe.
  EXPECT_TRUE(session.wipe_if_expired());
  EXPECT_THAT(log.text(), HasSubstr(session_line("Session expired; its values were wiped from memory")));
  EXPECT_FALSE(session.wipe_if_expired());  // once
  // The wipe removes the master key and the deadline.
  EXPECT_EQ(session.master_key(), std::nullopt);
  EXPECT_EQ(session.expires_at(), std::nullopt);
  // What clients see is what an expired session always showed.
  EXPECT_FALSE(session.is_active());
  EXPECT_EQ(session.remaining_secs(), 0);
  EXPECT_EQ(session.secrets(), nullptr);
  // Names survive the wipe, just as they are listed for an expired session before any wipe.
  EXPECT_THAT(session.secret_names(), ::testing::Optional(ElementsAre("K", "L")));
  // The session check comes before the challenge lookup, so the error speaks of the session, not
  // the challenge.
  EXPECT_EQ(session.validate_challenge(single->id, single->code).error(), "No active session");
  EXPECT_EQ(session.extend(60).error(), "No active session");

  // Clear has no deadline; a store starts a fresh, active session; unlimited ones are never wiped.
  session.clear();
  // Clear announces that there is no deadline any more.
  EXPECT_EQ(told.back(), std::nullopt);
  ASSERT_TRUE(session.store(TOKEN, {{"K", "value-3"}}, 0).ok());
  // A TTL-0 store announces no deadline, so there is nothing for a timer to wait for.
  EXPECT_EQ(told.back(), std::nullopt);
  clock::advance(48h);
  EXPECT_FALSE(session.wipe_if_expired());
  EXPECT_EQ(session.secrets()->at("K"), "value-3");
}

TEST(SharedSession, StartsEmpty) {
  const SharedSession shared = new_shared_session();
  ASSERT_NE(shared, nullptr);
  // A fresh shared session reports no queued waiters.
  EXPECT_EQ(shared->waiting(), 0U);
}

// ---- single-secret reveal challenges ----

TEST_F(SessionTest, ChallengeIdsAndCodesHaveTheirFormat) {
  std::set<std::string> ids;
  bool saw_leading_zero = false;
  // About one code in ten starts with 0, so 200 draws all missing one has a chance of 0.9^200,
  // roughly 7e-10; a format that drops leading zeros is caught almost surely.
  for (int i = 0; i < 200; ++i) {  // bulk challenges: no limit on how many are drawn
    const auto issued = session.create_bulk_challenge();
    ASSERT_TRUE(issued.ok());
    ASSERT_THAT(issued->id, MatchesRegex("[0-9a-f]{64}"));
    ASSERT_THAT(issued->code, MatchesRegex("[0-9]{6}"));
    saw_leading_zero = saw_leading_zero || issued->code[0] == '0';
    ids.insert(issued->id);
  }
  // All 200 ids are distinct.
  EXPECT_EQ(ids.size(), 200U);
  EXPECT_TRUE(saw_leading_zero) << "codes below 100000 must keep their leading zeros";

  const auto single = session.create_challenge("API_KEY");
  ASSERT_TRUE(single.ok());
  EXPECT_THAT(single->id, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(single->code, MatchesRegex("[0-9]{6}"));
}

TEST_F(SessionTest, ChallengeRevealsOnceWithTheRightCode) {
  CapturedLog log;
  const auto issued = session.create_challenge("API_KEY");
  ASSERT_TRUE(issued.ok());
  EXPECT_THAT(log.text(), HasSubstr(session_line("Challenge created for secret 'API_KEY'")));
  EXPECT_EQ(*session.validate_challenge(issued->id, issued->code), "key-value");
  // A challenge reveals only once; a second use finds nothing.
  EXPECT_EQ(error_of(session.validate_challenge(issued->id, issued->code)), "Challenge not found or expired");
  // The revealed value never reaches the log.
  EXPECT_THAT(log.text(), Not(HasSubstr("key-value")));
}

TEST_F(SessionTest, AnyWrongCodeUsesTheChallengeUp) {
  // The mangled codes drop a digit, add one, add a leading space, change the last digit, or are
  // empty.
  for (const auto& mangle : std::vector<std::string (*)(const std::string&)>{
           [](const std::string& c) { return c.substr(1); },
           [](const std::string& c) { return c + "0"; },
           [](const std::string& c) { return " " + c; },
           [](const std::string& c) { return std::string(c.substr(0, 5)) + (c[5] == '9' ? "0" : "9"); },
           [](const std::string&) { return std::string(); },
       }) {
    const auto issued = session.create_challenge("API_KEY");
    ASSERT_TRUE(issued.ok());
    // A wrong code uses the challenge up: the right code fails straight after.
    EXPECT_EQ(error_of(session.validate_challenge(issued->id, mangle(issued->code))), "Invalid confirmation code")
        << "code " << issued->code;
    EXPECT_EQ(error_of(session.validate_challenge(issued->id, issued->code)), "Challenge not found or expired");
  }
  EXPECT_EQ(error_of(session.validate_challenge("unknown", "123456")), "Challenge not found or expired");
}

TEST_F(SessionTest, ChallengeLivesSixtySeconds) {
  const auto in_time = session.create_challenge("API_KEY");
  const auto late = session.create_challenge("DB_PASS");
  ASSERT_TRUE(in_time.ok() && late.ok());
  // 59.9 s is within the 60 s lifetime; "late" was issued at the same moment and is tried at 61 s.
  clock::advance(59s + 900ms);
  EXPECT_EQ(*session.validate_challenge(in_time->id, in_time->code), "key-value");
  clock::advance(1s + 100ms);  // 61 s: purged before the lookup
  EXPECT_EQ(error_of(session.validate_challenge(late->id, late->code)), "Challenge not found or expired");
}

TEST_F(SessionTest, AtMostTenPendingChallengesUntilTheOldestExpires) {
  ASSERT_TRUE(session.create_challenge("API_KEY").ok());
  clock::advance(30s);
  std::vector<IssuedChallenge> younger;
  for (int i = 0; i < 9; ++i) younger.push_back(*session.create_challenge("DB_PASS"));
  // Ten pending challenges, one at 0 s and nine at 30 s, fill the limit.
  EXPECT_EQ(error_of(session.create_challenge("API_KEY")), "Too many pending challenges; try again later");
  // A missing name is reported even while the limit is reached.
  EXPECT_EQ(error_of(session.create_challenge("MISSING")), "Secret 'MISSING' not found");  // name check first

  // At 61 s only the oldest has expired, freeing exactly one place, which the next challenge
  // takes.
  clock::advance(31s);  // the oldest is now 61 s old, the others 31 s
  const auto admitted = session.create_challenge("API_KEY");
  ASSERT_TRUE(admitted.ok());
  EXPECT_EQ(error_of(session.create_challenge("API_KEY")), "Too many pending challenges; try again later");
  // Confirming one frees a place; the bulk challenge does not count.
  ASSERT_TRUE(session.create_bulk_challenge().ok());
  // Confirming one challenge frees a place even though a bulk challenge was issued just before.
  EXPECT_EQ(*session.validate_challenge(younger[0].id, younger[0].code), "pw");
  EXPECT_TRUE(session.create_challenge("API_KEY").ok());
}

// ---- reveal-all challenges ----

TEST_F(SessionTest, BulkChallengeRevealsEverySecretOnce) {
  CapturedLog log;
  const auto issued = session.create_bulk_challenge();
  ASSERT_TRUE(issued.ok());
  EXPECT_THAT(log.text(), HasSubstr(session_line("Bulk reveal challenge created")));
  const auto revealed = session.validate_bulk_challenge(issued->id, issued->code);
  ASSERT_TRUE(revealed.ok());
  // Every secret of the session comes back in one map.
  EXPECT_EQ(*revealed, (SecretMap{{"API_KEY", "key-value"}, {"DB_PASS", "pw"}}));
  EXPECT_EQ(error_of(session.validate_bulk_challenge(issued->id, issued->code)), "No pending bulk challenge");
}

TEST_F(SessionTest, EveryBulkAttemptUsesTheChallengeUp) {
  struct Case {
    std::string name;
    // An attempt may move the clock before it validates, so each case can test timing too.
    std::function<Result<SecretMap>(Session&, const IssuedChallenge&)> attempt;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong nonce", [](Session& s, const IssuedChallenge& c) { return s.validate_bulk_challenge(c.code, c.code); },
       "Invalid challenge nonce"},
      {"wrong code",
       [](Session& s, const IssuedChallenge& c) { return s.validate_bulk_challenge(c.id, c.code.substr(1)); },
       "Invalid confirmation code"},
      {"after 61 s",
       [](Session& s, const IssuedChallenge& c) {
         clock::advance(61s);
         return s.validate_bulk_challenge(c.id, c.code);
       },
       "Challenge expired"},
      {"wrong nonce after 61 s",  // the nonce is checked before the age
       [](Session& s, const IssuedChallenge& c) {
         clock::advance(61s);
         return s.validate_bulk_challenge(c.id + "0", c.code);
       },
       "Invalid challenge nonce"},
  };
  for (const auto& c : cases) {
    // Each case draws a fresh bulk challenge; whatever the failure, a following correct attempt
    // finds none pending.
    const auto issued = session.create_bulk_challenge();
    ASSERT_TRUE(issued.ok());
    EXPECT_EQ(error_of(c.attempt(session, *issued)), c.error) << c.name;
    EXPECT_EQ(error_of(session.validate_bulk_challenge(issued->id, issued->code)), "No pending bulk challenge")
        << c.name;
  }
  clock::advance(59s + 900ms);
  // Issued after a 59.9 s wait and confirmed 59.9 s later, so only the age of the challenge itself
  // counts.
  const auto in_time = session.create_bulk_challenge();
  clock::advance(59s + 900ms);
  EXPECT_TRUE(session.validate_bulk_challenge(in_time->id, in_time->code).ok());
}

TEST_F(SessionTest, NewerBulkChallengeReplacesTheOlder) {
  const auto first = session.create_bulk_challenge();
  const auto second = session.create_bulk_challenge();
  ASSERT_TRUE(first.ok() && second.ok());
  // The second challenge replaced the first, so the first id no longer matches, and that failed
  // attempt also uses the second challenge up.
  EXPECT_EQ(error_of(session.validate_bulk_challenge(first->id, first->code)), "Invalid challenge nonce");
  EXPECT_EQ(error_of(session.validate_bulk_challenge(second->id, second->code)), "No pending bulk challenge");
}

TEST_F(SessionTest, SingleAndBulkChallengesDoNotMix) {
  const auto single = session.create_challenge("API_KEY");
  ASSERT_TRUE(single.ok());
  // A single challenge's id is not a bulk challenge, and no bulk one is pending yet.
  EXPECT_EQ(error_of(session.validate_bulk_challenge(single->id, single->code)), "No pending bulk challenge");
  const auto bulk = session.create_bulk_challenge();
  ASSERT_TRUE(bulk.ok());
  EXPECT_EQ(error_of(session.validate_bulk_challenge(single->id, single->code)), "Invalid challenge nonce");
  EXPECT_EQ(error_of(session.validate_challenge(bulk->id, bulk->code)), "Challenge not found or expired");
  // The failed attempts with the single challenge's id against the bulk path leave that single
  // challenge unused.
  EXPECT_EQ(*session.validate_challenge(single->id, single->code), "key-value");  // still usable
}

TEST_F(SessionTest, ClearAndStoreEndEveryChallenge) {
  // Creating a challenge checks that the secret exists.
  const auto missing = session.create_challenge("NOPE");
  EXPECT_EQ(error_of(missing), "Secret 'NOPE' not found");

  const auto single = session.create_challenge("API_KEY");
  const auto bulk = session.create_bulk_challenge();
  ASSERT_TRUE(single.ok() && bulk.ok());
  session.clear();
  EXPECT_EQ(error_of(session.validate_challenge(single->id, single->code)), "No active session");
  EXPECT_EQ(error_of(session.validate_bulk_challenge(bulk->id, bulk->code)), "No active session");
  // After clear no new challenge of either kind can be created.
  EXPECT_EQ(error_of(session.create_challenge("API_KEY")), "No active session");
  EXPECT_EQ(error_of(session.create_bulk_challenge()), "No active session");

  // A new session with the same secret names does not honour the old challenges.
  ASSERT_TRUE(session.store(TOKEN, {{"API_KEY", "rotated"}}, 60).ok());
  // The same name API_KEY now holds a new value, and neither old challenge is found.
  EXPECT_EQ(error_of(session.validate_challenge(single->id, single->code)), "Challenge not found or expired");
  EXPECT_EQ(error_of(session.validate_bulk_challenge(bulk->id, bulk->code)), "No pending bulk challenge");
}

TEST_F(SessionTest, ChallengeOnAnExpiredSessionIsRefused) {
  ASSERT_TRUE(session.store(TOKEN, {{"API_KEY", "key-value"}}, 30).ok());
  const auto single = session.create_challenge("API_KEY");
  const auto bulk = session.create_bulk_challenge();
  ASSERT_TRUE(single.ok() && bulk.ok());
  // The 30 s TTL ends before the 60 s lifetime of either challenge, and the session check wins.
  clock::advance(31s);  // the session expires while both challenges are still young
  EXPECT_EQ(error_of(session.validate_challenge(single->id, single->code)), "No active session");
  EXPECT_EQ(error_of(session.validate_bulk_challenge(bulk->id, bulk->code)), "No active session");
}

}  // namespace
}  // namespace zelk
