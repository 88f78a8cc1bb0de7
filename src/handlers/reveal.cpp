// The reveal requests: reveal, reveal_confirm, reveal_all, reveal_all_confirm. Each takes the session's write
// lock (the challenge operations mutate the session), runs one challenge operation and writes its audit event
// before the lock is released. A value travels only in a confirm response, never into a log line or an audit
// record.
#include <boost/asio/use_awaitable.hpp>

#include "observe/audit.hpp"
#include "handlers/handlers.hpp"

namespace zelk {
namespace asio = boost::asio;

namespace {

// Every reveal failure, whichever method failed, is one kind of audit record.
AuditEvent reveal_failed(const std::string& message) {
  return AuditEvent::make(EventType::RevealChallengeFailed, AuditResult::Failure).with_error(message);
}

}  // namespace

asio::awaitable<Response> handle_reveal(request::Reveal params) {
  auto session = co_await session_lock().write();
  Result<IssuedChallenge> issued = session->create_challenge(params.name);
  if (!issued) {
    log_event(reveal_failed(issued.error()).with_secret_name(params.name));
    co_return Response::error(issued.error());
  }
  log_event(AuditEvent::make(EventType::RevealChallengeIssued, AuditResult::Pending).with_secret_name(params.name));
  std::string prompt = "Reveal secret: " + params.name;
  co_return Response::ok(ChallengeData{std::move(issued->id), std::move(prompt), std::move(issued->code)});
}

asio::awaitable<Response> handle_reveal_confirm(request::RevealConfirm params) {
  auto session = co_await session_lock().write();
  Result<std::string> value = session->validate_challenge(params.challenge, params.code);
  if (!value) {
    log_event(reveal_failed(value.error()));
    co_return Response::error(value.error());
  }
  // The secret's name is deliberately not recorded here: the issuing record already names it.
  log_event(AuditEvent::make(EventType::RevealChallengeCompleted, AuditResult::Success));
  // Copy, then wipe our copy: a moved-from short string would keep the value in its inline buffer.
  Response response = Response::ok(ValueData{*value});
  wipe(*value);
  co_return response;
}

asio::awaitable<Response> handle_reveal_all() {
  auto session = co_await session_lock().write();
  Result<IssuedChallenge> issued = session->create_bulk_challenge();
  if (!issued) {
    log_event(reveal_failed(issued.error()));
    co_return Response::error(issued.error());
  }
  log_event(AuditEvent::make(EventType::BulkRevealChallengeIssued, AuditResult::Pending));
  co_return Response::ok(ChallengeData{std::move(issued->id), "Reveal all secrets", std::move(issued->code)});
}

asio::awaitable<Response> handle_reveal_all_confirm(request::RevealAllConfirm params) {
  auto session = co_await session_lock().write();
  Result<SecretMap> secrets = session->validate_bulk_challenge(params.challenge, params.code);
  if (!secrets) {
    log_event(reveal_failed(secrets.error()));
    co_return Response::error(secrets.error());
  }
  AuditEvent event = AuditEvent::make(EventType::BulkRevealChallengeCompleted, AuditResult::Success);
  event.secret_count = secrets->size();
  log_event(std::move(event));
  // Moving a SecretMap hands over its nodes; the response's map wipes the values when it is destroyed.
  co_return Response::ok(SecretsData{std::move(*secrets)});
}

}  // namespace zelk
