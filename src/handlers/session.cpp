// The session-administration requests: store, clear, status, list, extend, add_secrets.
#include <boost/asio/use_awaitable.hpp>

#include "observe/audit.hpp"
#include "support/crypto.hpp"
#include "handlers/blocking.hpp"
#include "handlers/handlers.hpp"
#include "windows/dpapi.hpp"
#include "windows/env_file.hpp"
#include "observe/logging.hpp"

namespace zelk {
namespace asio = boost::asio;

namespace {

constexpr const char* NO_ACTIVE_SESSION = "No active session";

// A session that holds a master key mirrors every change of its secrets into a new version of the encrypted
// env file. Runs under the write lock, so nobody sees the session until the file is written or has failed;
// the write itself runs on the blocking pool. A failure is logged and does not change the answer.
asio::awaitable<void> persist_if_keyed(const Session& session) {
  const SecretMap* secrets = session.secrets();
  if (secrets == nullptr || !session.master_key()) co_return;
  const std::string& key = *session.master_key();
  auto save = [secrets, &key] { return save_encrypted_env(*secrets, key); };
  Result<void> saved = co_await run_blocking(env_save_pool(), std::move(save));
  if (!saved) ZLOG_ERROR(Handlers, "Failed to persist secrets to disk: {}", saved.error());
}

// While a master key is held, every change is saved to the env file, whose format cannot hold every name or
// value: such a change is refused up front (naming the entry, never its value), so the session and the saved
// version never disagree.
Result<void> check_persistable(const Session& session, const SecretMap& incoming) {
  if (!session.master_key()) return {};
  return check_env_representable(incoming);
}

}  // namespace

asio::awaitable<Response> handle_store(request::Store params) {
  std::optional<std::string> token = crypto::base64_decode_strict(params.token);
  wipe(params.token);
  if (!token) co_return Response::error("Invalid base64 token");

  auto session = co_await session_lock().write();
  if (Result<void> persistable = check_persistable(*session, params.secrets); !persistable) {
    wipe(*token);
    co_return Response::error(persistable.error());
  }
  std::optional<std::string> key = session->master_key();  // a store never loses the key of an earlier unlock
  Result<void> stored = session->store(std::move(*token), std::move(params.secrets), params.ttl);
  if (!stored) {
    if (key) wipe(*key);
    co_return Response::error(stored.error());
  }
  if (key) session->set_master_key(std::move(key));
  co_await persist_if_keyed(*session);
  co_return Response::ok();
}

asio::awaitable<Response> handle_clear() {
  auto session = co_await session_lock().write();
  session->clear();
  log_event(AuditEvent::make(EventType::SessionEnd, AuditResult::Success));
  co_return Response::ok();
}

asio::awaitable<Response> handle_status() {
  auto session = co_await session_lock().read();
  co_return Response::ok(StatusData{session->is_active(), session->remaining_secs()});
}

asio::awaitable<Response> handle_list() {
  auto session = co_await session_lock().read();
  if (!session->is_active()) {
    log_event(AuditEvent::make(EventType::SecretList, AuditResult::Failure).with_error(NO_ACTIVE_SESSION));
    co_return Response::error(NO_ACTIVE_SESSION);
  }
  std::vector<std::string> names = session->secret_names().value_or(std::vector<std::string>{});
  AuditEvent event = AuditEvent::make(EventType::SecretList, AuditResult::Success);
  event.secret_count = names.size();
  log_event(std::move(event));
  co_return Response::ok(NamesData{std::move(names)});
}

asio::awaitable<Response> handle_extend(request::Extend params) {
  auto session = co_await session_lock().write();
  Result<std::int64_t> remaining = session->extend(params.ttl);
  if (!remaining) {
    log_event(AuditEvent::make(EventType::SessionExtend, AuditResult::Failure).with_error(remaining.error()));
    co_return Response::error(remaining.error());
  }
  AuditEvent event = AuditEvent::make(EventType::SessionExtend, AuditResult::Success);
  event.ttl = params.ttl.value_or(0);
  log_event(std::move(event));
  co_return Response::ok(RemainingData{*remaining});
}

asio::awaitable<Response> handle_add_secrets(request::AddSecrets params) {
  const std::uint64_t count = params.secrets.size();
  auto session = co_await session_lock().write();
  Result<void> persistable = session->is_active() ? check_persistable(*session, params.secrets) : Result<void>{};
  Result<std::uint64_t> added =
      persistable ? session->add_secrets(std::move(params.secrets)) : Result<std::uint64_t>(fail(persistable.error()));
  if (!added) {
    log_event(AuditEvent::make(EventType::SecretsAdded, AuditResult::Failure).with_error(added.error()));
    co_return Response::error(added.error());
  }
  co_await persist_if_keyed(*session);
  AuditEvent event = AuditEvent::make(EventType::SecretsAdded, AuditResult::Success);
  event.secret_count = count;
  log_event(std::move(event));
  co_return Response::ok(CountData{count});
}

}  // namespace zelk
