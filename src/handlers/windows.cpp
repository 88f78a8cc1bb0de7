// The requests that reach the Windows side: unlock, check_hello, backup_key and migrate. Every Windows step
// runs on the blocking pool before the session lock is taken, so other connections keep being served while
// the user answers the Windows Hello prompt; the lock is held only to install the result and audit it.
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "handlers/blocking.hpp"
#include "handlers/handlers.hpp"
#include "observe/audit.hpp"
#include "support/crypto.hpp"
#include "windows/dpapi.hpp"
#include "windows/host.hpp"

namespace zelk {
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t DEFAULT_UNLOCK_TTL_SECS = 7200;
constexpr std::uint64_t MIGRATED_SESSION_TTL_SECS = 7200;
constexpr std::size_t MASTER_KEY_TEXT_SIZE = 44;  // base64 of 32 bytes
// Windows flows in flight at once; more wait for a free thread (other requests are never held up by them).
constexpr unsigned WINDOWS_FLOW_THREADS = 8;

}  // namespace

asio::thread_pool& windows_flow_pool() {
  static asio::thread_pool pool(WINDOWS_FLOW_THREADS);
  return pool;
}

asio::thread_pool& env_save_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

asio::awaitable<Response> handle_unlock(request::Unlock params) {
  const std::uint64_t ttl = params.ttl.value_or(DEFAULT_UNLOCK_TTL_SECS);
  log_event(AuditEvent::make(EventType::AuthAttempt, AuditResult::Pending));
  auto flow = [] { return unlock_secrets(); };
  Result<WindowsSecrets> unlocked = co_await run_blocking(windows_flow_pool(), std::move(flow));
  if (!unlocked) {
    log_event(AuditEvent::make(EventType::AuthFailure, AuditResult::Failure).with_error(unlocked.error()));
    co_return Response::error(unlocked.error());
  }
  const std::uint64_t count = unlocked->secrets.size();
  std::string token = crypto::random_bytes(Session::TOKEN_SIZE);
  auto session = co_await session_lock().write();
  Result<void> stored = session->store(std::move(token), std::move(unlocked->secrets), ttl);
  if (!stored) {
    log_event(AuditEvent::make(EventType::AuthFailure, AuditResult::Failure).with_error(stored.error()));
    co_return Response::error(stored.error());
  }
  session->set_master_key(std::move(unlocked->master_key));
  log_event(AuditEvent::make(EventType::AuthSuccess, AuditResult::Success));
  AuditEvent started = AuditEvent::make(EventType::SessionStart, AuditResult::Success);
  started.ttl = ttl;
  started.secret_count = count;
  log_event(std::move(started));
  co_return Response::ok(CountData{count});
}

asio::awaitable<Response> handle_check_hello() {
  auto probe = [] { return check_hello_available(); };
  Result<bool> available = co_await run_blocking(windows_flow_pool(), std::move(probe));
  if (!available) co_return Response::error(available.error());
  co_return Response::ok(HelloData{*available});
}

asio::awaitable<Response> handle_backup_key() {
  auto session = co_await session_lock().read();
  if (!session->is_active() || !session->master_key()) {
    log_event(AuditEvent::make(EventType::BackupKeyRequested, AuditResult::Failure)
                  .with_error("No active session or master key not available"));
    co_return Response::error("No active session. Run 'zelk unlock' first to access the master key.");
  }
  log_event(AuditEvent::make(EventType::BackupKeyRequested, AuditResult::Success));
  // Handing the key to the client is this method's purpose; it travels only in this response.
  co_return Response::ok(KeyData{*session->master_key()});
}

asio::awaitable<Response> handle_migrate(request::Migrate params) {
  log_event(AuditEvent::make(EventType::KeyMigration, AuditResult::Pending));
  if (params.old_key.size() != MASTER_KEY_TEXT_SIZE) {
    wipe(params.old_key);
    log_event(AuditEvent::make(EventType::KeyMigration, AuditResult::Failure).with_error("Invalid key format"));
    co_return Response::error("Invalid key format. Master key should be 44 characters (base64-encoded 32 bytes).");
  }
  std::string old_key = std::move(params.old_key);
  auto flow = [&old_key] { return migrate_secrets(old_key); };
  Result<WindowsSecrets> migrated = co_await run_blocking(windows_flow_pool(), std::move(flow));
  wipe(old_key);
  if (!migrated) {
    log_event(AuditEvent::make(EventType::KeyMigration, AuditResult::Failure).with_error(migrated.error()));
    co_return Response::error("Migration failed: " + migrated.error() + ". Check that the old key is correct.");
  }
  const std::uint64_t count = migrated->secrets.size();
  std::string token = crypto::random_bytes(Session::TOKEN_SIZE);
  auto session = co_await session_lock().write();
  Result<void> stored = session->store(std::move(token), std::move(migrated->secrets), MIGRATED_SESSION_TTL_SECS);
  if (!stored) {  // cannot happen with a fresh token and this TTL; answered rather than assumed
    log_event(AuditEvent::make(EventType::KeyMigration, AuditResult::Failure).with_error(stored.error()));
    co_return Response::error(stored.error());
  }
  session->set_master_key(std::move(migrated->master_key));
  AuditEvent done = AuditEvent::make(EventType::KeyMigration, AuditResult::Success);
  done.secret_count = count;
  log_event(std::move(done));
  co_return Response::ok(CountData{count});
}

}  // namespace zelk
