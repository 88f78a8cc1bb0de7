// The one in-memory session: token, secrets, master key, TTL and the outstanding reveal challenges, plus the
// lock-guarded holder the daemon keeps in SESSION. Session operations are plain synchronous code (no locks, no
// I/O but log lines); request handlers call them on a worker thread while holding the SharedSession lock.
// Expiry is judged lazily from clock::now(); separately, the holder may be told of each new expiry instant (a
// deadline observer) so that a timer wipes the values once it passes (wipe_if_expired()).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/clock.hpp"
#include "support/result.hpp"
#include "session/rwlock.hpp"
#include "support/secrets.hpp"

namespace zelk {

// One outstanding single-secret reveal challenge.
struct PendingChallenge {
  std::string secret_name;
  std::string display_code;  // six decimal digits
  clock::Instant created_at;
};

// The outstanding reveal-all challenge.
struct PendingBulkChallenge {
  std::string display_code;  // six decimal digits
  clock::Instant created_at;
};

// What a client needs to confirm a challenge: `id` is the challenge id or the bulk nonce (64 lower-case hex
// digits), `code` the six-digit confirmation code.
struct IssuedChallenge {
  std::string id;
  std::string code;
};

class Session {
 public:
  // Told, under the session lock, of the instant the session will expire (nullopt: none to wait for). Must
  // return quickly and must not touch the session.
  using DeadlineObserver = std::function<void(std::optional<clock::Instant>)>;

  static constexpr std::uint64_t MAX_TTL_SECS = 86400;
  static constexpr std::size_t TOKEN_SIZE = 32;
  static constexpr std::size_t MAX_PENDING_CHALLENGES = 10;
  static constexpr clock::Duration CHALLENGE_LIFETIME = std::chrono::seconds(60);

  Session() = default;
  explicit Session(DeadlineObserver observer) : observer_(std::move(observer)) {}
  Session(const Session&) = delete;  // holds secrets: never duplicated by accident
  Session& operator=(const Session&) = delete;
  ~Session();

  // Token and secrets present, and the TTL unlimited or not yet run out (elapsed == TTL is still active).
  bool is_active() const;

  // Replaces the whole session (master key and challenges included). TTL 0 means unlimited. On error the
  // previous session is untouched and the arguments are wiped.
  Result<void> store(std::string token, SecretMap secrets, std::uint64_t ttl_secs);
  // Merges into an active session, replacing values of existing names; returns the number of entries given.
  Result<std::uint64_t> add_secrets(SecretMap secrets);
  // Wipes and forgets everything. Cannot fail.
  void clear();
  // Restarts the TTL from now, optionally with a new TTL (0: unlimited); returns remaining_secs().
  Result<std::int64_t> extend(std::optional<std::uint64_t> ttl_secs);
  // Whole seconds left, rounded down; -1 when unlimited; 0 when there is no session or it has expired.
  std::int64_t remaining_secs() const;
  // Names sorted bytewise; absent when nothing is stored. Ignores expiry: callers check is_active themselves.
  std::optional<std::vector<std::string>> secret_names() const;
  // The secrets while the session is active, else nullptr.
  const SecretMap* secrets() const;

  // When a stored session with a finite TTL runs out; nullopt for none or unlimited.
  std::optional<clock::Instant> expires_at() const;
  // Once the TTL has run out: wipes the values (names stay listed), token, master key and challenges from
  // memory. What clients see does not change: an expired session already acts as none. Returns whether it
  // wiped; a session not yet expired tells the observer its deadline again.
  bool wipe_if_expired();

  const std::optional<std::string>& master_key() const { return master_key_; }
  void set_master_key(std::optional<std::string> key);

  // Reveal challenges: created and confirmed under the write lock; every confirmation attempt on an active
  // session uses its challenge up, whatever the outcome.
  Result<IssuedChallenge> create_challenge(const std::string& name);
  Result<std::string> validate_challenge(const std::string& challenge_id, const std::string& code);
  Result<IssuedChallenge> create_bulk_challenge();
  Result<SecretMap> validate_bulk_challenge(const std::string& nonce, const std::string& code);

 private:
  bool unlimited() const { return ttl_ == clock::Duration::max(); }
  void purge_expired_challenges();
  void forget_all();  // clear() without the log line
  void deadline_changed() const;

  std::optional<std::string> token_;
  std::optional<SecretMap> secrets_;
  std::optional<std::string> master_key_;
  std::optional<clock::Instant> started_at_;
  clock::Duration ttl_{0};  // Duration::max() is the unlimited TTL
  std::unordered_map<std::string, PendingChallenge> pending_challenges_;
  std::optional<std::pair<std::string, PendingBulkChallenge>> pending_bulk_challenge_;
  bool wiped_ = false;  // the values are gone: never active again until the next store
  DeadlineObserver observer_;
};

using SharedSession = std::shared_ptr<AsyncRwLock<Session>>;

// A fresh, empty session behind its lock, with its deadline observer (if any). Called once, at start-up.
SharedSession new_shared_session(Session::DeadlineObserver observer = {});

}  // namespace zelk
