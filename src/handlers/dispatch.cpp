/*
 * Holds the process-wide session cell and turns request lines into responses. handle_request
 * parses a line, records invalid ones in the audit log, and hands valid ones to dispatch. dispatch
 * sends each Request alternative to its handler coroutine. init_session must run exactly once,
 * before any request, and session_lock gives every handler the same locked session.
 */
#include "handlers/handlers.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "observe/audit.hpp"

namespace zelk {
namespace asio = boost::asio;

namespace {

// Empty until init_session runs; session_lock relies on it being set.
SharedSession SESSION;  // filled once by init_session before the socket is bound, never replaced

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Routes by method. Each handler coroutine owns its parameters (moved in by value).
asio::awaitable<Response> dispatch(Request request) {
  // Each alternative has its own lambda and there is no catch-all. std::visit does not compile if
  // the Request variant gains an alternative without a handler here.
  return std::visit(
      Overloaded{
          [](request::Store& p) { return handle_store(std::move(p)); },
          [](request::Clear&) { return handle_clear(); },
          [](request::Status&) { return handle_status(); },
          [](request::List&) { return handle_list(); },
          [](request::Run& p) { return handle_run(std::move(p)); },
          [](request::Reveal& p) { return handle_reveal(std::move(p)); },
          [](request::RevealConfirm& p) { return handle_reveal_confirm(std::move(p)); },
          [](request::RevealAll&) { return handle_reveal_all(); },
          [](request::RevealAllConfirm& p) { return handle_reveal_all_confirm(std::move(p)); },
          [](request::AddSecrets& p) { return handle_add_secrets(std::move(p)); },
          [](request::Unlock& p) { return handle_unlock(std::move(p)); },
          [](request::CheckHello&) { return handle_check_hello(); },
          [](request::Extend& p) { return handle_extend(std::move(p)); },
          [](request::BackupKey&) { return handle_backup_key(); },
          [](request::Migrate& p) { return handle_migrate(std::move(p)); },
      },
      request);
}

}  // namespace

// Calling this twice aborts the process with a message, rather than replacing a session that
// handlers may already hold.
void init_session(SharedSession session) {
  if (SESSION) {
    std::fputs("Session already initialized\n", stderr);
    std::abort();
  }
  SESSION = std::move(session);
}

// Throws std::logic_error if a request arrives before init_session has run.
AsyncRwLock<Session>& session_lock() {
  if (!SESSION) throw std::logic_error("Session not initialized");
  return *SESSION;
}

// A parse failure produces an error response and an InvalidRequest audit event; the dispatch step
// is never reached.
asio::awaitable<Response> handle_request(std::string_view line) {
  std::string audit_message;
  Result<Request> parsed = parse_request(line, &audit_message);
  if (!parsed) {
    log_event(AuditEvent::make(EventType::InvalidRequest, AuditResult::Failure).with_error(audit_message));
    co_return Response::error("Invalid request: " + parsed.error());
  }
  co_return co_await dispatch(std::move(parsed).value());
}

}  // namespace zelk
