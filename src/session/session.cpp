/*
 * Implements the session's state changes and the reveal challenges. store, extend and clear set
 * the token, secrets, start instant and TTL, then report the new deadline through
 * deadline_changed. Whether the session is active is judged again on each call from clock::now()
 * against started_at_ + ttl_. wipe_if_expired wipes the values in place once that has passed.
 * Single-secret challenges live in a map that is purged of expired entries and capped, while the
 * bulk challenge has a single slot. new_shared_session puts the one Session behind an AsyncRwLock.
 */
#include "session/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "support/crypto.hpp"
#include "observe/logging.hpp"

namespace zelk {
namespace {

// 32 random bytes, which hex_lower turns into a 64-character id.
constexpr std::size_t CHALLENGE_ID_BYTES = 32;
// random_below gives 0..999999 and "{:06}" pads it with zeros, so 4217 becomes "004217".
constexpr std::uint32_t CODE_RANGE = 1000000;  // six decimal digits

// The comparison is strict: a challenge exactly 60 s old still counts, but one at 60 s + 1 ns does
// not.
bool challenge_expired(clock::Instant created_at, clock::Instant now) {
  return now - created_at > Session::CHALLENGE_LIFETIME;
}

std::string new_challenge_id() { return crypto::hex_lower(crypto::random_bytes(CHALLENGE_ID_BYTES)); }

std::string new_display_code() { return fmt::format("{:06}", crypto::random_below(CODE_RANGE)); }

Error ttl_too_large() { return fail(fmt::format("TTL too large (max {})", Session::MAX_TTL_SECS)); }

Error no_active_session() { return fail("No active session"); }

clock::Duration ttl_from_secs(std::uint64_t ttl_secs) {
  // A TTL of 0 maps to Duration::max(), the value unlimited() tests for; expires_at and
  // remaining_secs check unlimited() before they add to or compare with ttl_.
  if (ttl_secs == 0) return clock::Duration::max();
  return std::chrono::seconds(ttl_secs);
}

// The value goes to wipe before the optional drops it.
void wipe_optional(std::optional<std::string>& value) {
  if (value) wipe(*value);
  value.reset();
}

}  // namespace

// Calls forget_all rather than clear, so destruction writes no log line and does not call the
// observer.
Session::~Session() { forget_all(); }

bool Session::is_active() const {
  // wiped_ is needed because after wipe_if_expired the token and secrets optionals still hold
  // their wiped strings.
  if (!token_ || !secrets_ || !started_at_ || wiped_) return false;
  return unlimited() || clock::now() - *started_at_ <= ttl_;
}

// Both checks come before clear(), so a rejected call leaves the previous session in place. For
// example, ttl_secs 86401 fails while 86400 is accepted.
Result<void> Session::store(std::string token, SecretMap secrets, std::uint64_t ttl_secs) {
  if (token.size() != TOKEN_SIZE) {
    wipe(token);
    return fail("Invalid token size (must be 32 bytes)");
  }
  if (ttl_secs > MAX_TTL_SECS) {
    wipe(token);
    return ttl_too_large();
  }
  clear();
  // The count is read before the move empties `secrets`.
  const std::size_t count = secrets.size();
  token_ = std::move(token);
  secrets_ = std::move(secrets);
  started_at_ = clock::now();
  ttl_ = ttl_from_secs(ttl_secs);
  ZLOG_INFO(Session, "Session stored with {} secrets, TTL: {}s", count, ttl_secs);
  deadline_changed();
  return {};
}

Result<std::uint64_t> Session::add_secrets(SecretMap secrets) {
  if (!is_active()) return no_active_session();
  const std::size_t given = secrets.size();
  // Returns the number of entries given, not the number added: giving three names, one of which
  // exists, returns 3 while the total grows by 2.
  for (const auto& [name, value] : secrets) secrets_->set(name, value);  // `secrets` wipes its copies
  ZLOG_INFO(Session, "Added {} secret(s) to session (total: {})", given, secrets_->size());
  return static_cast<std::uint64_t>(given);
}

void Session::clear() {
  forget_all();
  ZLOG_INFO(Session, "Session cleared");
  deadline_changed();
}

void Session::forget_all() {
  wipe_optional(token_);
  secrets_.reset();  // SecretMap wipes its values
  wipe_optional(master_key_);
  started_at_.reset();
  ttl_ = clock::Duration::zero();
  pending_challenges_.clear();
  pending_bulk_challenge_.reset();
  // Reset so the next store can become active again.
  wiped_ = false;
}

std::optional<clock::Instant> Session::expires_at() const {
  if (!token_ || !secrets_ || !started_at_ || wiped_ || unlimited()) return std::nullopt;
  return *started_at_ + ttl_;
}

bool Session::wipe_if_expired() {
  // Nothing stored, already wiped or unlimited: there is nothing to wipe and no deadline to report
  // again.
  if (!token_ || !secrets_ || !started_at_ || wiped_ || unlimited()) return false;
  if (is_active()) {
    deadline_changed();  // woken early: wait for the rest
    return false;
  }
  wipe(*token_);
  // Values are wiped in place and the map stays, so secret_names still lists the names.
  secrets_->wipe_values();
  wipe_optional(master_key_);
  pending_challenges_.clear();
  pending_bulk_challenge_.reset();
  wiped_ = true;
  ZLOG_INFO(Session, "Session expired; its values were wiped from memory");
  return true;
}

void Session::deadline_changed() const {
  if (observer_) observer_(expires_at());
}

Result<std::int64_t> Session::extend(std::optional<std::uint64_t> ttl_secs) {
  if (!is_active()) return no_active_session();
  // The new TTL is checked before anything changes, so an error leaves ttl_ and started_at_ as
  // they were.
  if (ttl_secs && *ttl_secs > MAX_TTL_SECS) return ttl_too_large();
  if (ttl_secs) ttl_ = ttl_from_secs(*ttl_secs);
  started_at_ = clock::now();  // restarts the full TTL; does not add to what was left
  const std::int64_t remaining = remaining_secs();
  ZLOG_INFO(Session, "Session extended, remaining: {}s", remaining);
  deadline_changed();
  return remaining;
}

std::int64_t Session::remaining_secs() const {
  // With no session the result is 0, checked before the unlimited -1. Example: TTL 600 s with 10.7
  // s elapsed gives 589.
  if (!token_ || !secrets_ || !started_at_) return 0;
  if (unlimited()) return -1;
  const clock::Duration elapsed = clock::now() - *started_at_;
  if (elapsed > ttl_) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(ttl_ - elapsed).count();
}

std::optional<std::vector<std::string>> Session::secret_names() const {
  if (!secrets_) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(secrets_->size());
  for (const auto& entry : *secrets_) names.push_back(entry.first);
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  return names;
}

// Dereferencing is sound because is_active() requires secrets_ to be present.
const SecretMap* Session::secrets() const { return is_active() ? &*secrets_ : nullptr; }

void Session::set_master_key(std::optional<std::string> key) {
  wipe_optional(master_key_);
  master_key_ = std::move(key);
}

void Session::purge_expired_challenges() {
  const clock::Instant now = clock::now();
  std::erase_if(pending_challenges_,
                [now](const auto& entry) { return challenge_expired(entry.second.created_at, now); });
}

Result<IssuedChallenge> Session::create_challenge(const std::string& name) {
  if (!is_active()) return no_active_session();
  if (!secrets_->contains(name)) return fail(fmt::format("Secret '{}' not found", name));
  // Expired entries are purged first so that they do not count toward the limit of 10.
  purge_expired_challenges();
  if (pending_challenges_.size() >= MAX_PENDING_CHALLENGES) {
    return fail("Too many pending challenges; try again later");
  }
  IssuedChallenge issued{new_challenge_id(), new_display_code()};
  // A repeated id replaces the older entry instead of failing.
  pending_challenges_.insert_or_assign(issued.id, PendingChallenge{name, issued.code, clock::now()});
  ZLOG_INFO(Session, "Challenge created for secret '{}'", name);
  return issued;
}

Result<std::string> Session::validate_challenge(const std::string& challenge_id, const std::string& code) {
  if (!is_active()) return no_active_session();
  purge_expired_challenges();
  // extract takes the entry out of the map before any check, so every failure below still uses it
  // up.
  auto node = pending_challenges_.extract(challenge_id);
  if (node.empty()) return fail("Challenge not found or expired");
  // The challenge is used up from here on, whatever the outcome.
  const PendingChallenge& challenge = node.mapped();
  // Checked again at a new now(), because the clock may have moved since the purge.
  if (challenge_expired(challenge.created_at, clock::now())) return fail("Challenge expired");
  if (!crypto::constant_time_equal(code, challenge.display_code)) return fail("Invalid confirmation code");
  // Goes through secrets() so a session that is no longer active, or that lacks the name, fails
  // here.
  const SecretMap* current = secrets();
  if (current == nullptr) return fail("Secret no longer available");
  const auto found = current->find(challenge.secret_name);
  if (found == current->end()) return fail("Secret no longer available");
  return found->second;
}

Result<IssuedChallenge> Session::create_bulk_challenge() {
  if (!is_active()) return no_active_session();
  // Neither purged nor capped: there is only one slot.
  IssuedChallenge issued{new_challenge_id(), new_display_code()};
  // Only the newest nonce is valid: this replaces any earlier bulk challenge.
  pending_bulk_challenge_.emplace(issued.id, PendingBulkChallenge{issued.code, clock::now()});
  ZLOG_INFO(Session, "Bulk reveal challenge created");
  return issued;
}

Result<SecretMap> Session::validate_bulk_challenge(const std::string& nonce, const std::string& code) {
  if (!is_active()) return no_active_session();
  if (!pending_bulk_challenge_) return fail("No pending bulk challenge");
  // Taken out now: used up whatever the outcome, a wrong nonce included.
  const auto [expected_nonce, challenge] = std::move(*pending_bulk_challenge_);
  pending_bulk_challenge_.reset();
  // The nonce is compared before expiry and code. Each check fails on its own, and the slot was
  // already emptied.
  if (!crypto::constant_time_equal(nonce, expected_nonce)) return fail("Invalid challenge nonce");
  if (challenge_expired(challenge.created_at, clock::now())) return fail("Challenge expired");
  if (!crypto::constant_time_equal(code, challenge.display_code)) return fail("Invalid confirmation code");
  return *secrets_;
}

SharedSession new_shared_session(Session::DeadlineObserver observer) {
  // std::in_place builds the Session inside the lock from the observer.
  return std::make_shared<AsyncRwLock<Session>>(std::in_place, std::move(observer));
}

}  // namespace zelk
