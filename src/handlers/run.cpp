// The run request: copies the secrets the command may use under the read lock, releases the lock, and runs the
// command with them. The audit record names the command as the client sent it (with the session's values masked),
// never the substituted text.
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "observe/audit.hpp"
#include "handlers/handlers.hpp"
#include "run/sanitize.hpp"
#include "run/subprocess.hpp"

namespace zelk {
namespace asio = boost::asio;

namespace {

// The run's private copy of the secrets: all of them, or the names `scope` lists that exist (an empty list
// gives none). Built while the read lock is held; a later clear or store does not reach it.
SecretMap effective_secrets(const SecretMap& session_secrets, const std::optional<std::vector<std::string>>& scope) {
  if (!scope) return session_secrets;
  SecretMap effective;
  for (const std::string& name : *scope) {
    auto it = session_secrets.find(name);
    if (it != session_secrets.end()) effective.insert(*it);
  }
  return effective;
}

}  // namespace

asio::awaitable<Response> handle_run(request::Run params) {
  auto session = co_await session_lock().read();
  const SecretMap* session_secrets = session->secrets();  // nullptr unless the session is active
  if (session_secrets == nullptr) {
    log_event(AuditEvent::make(EventType::CommandRun, AuditResult::Failure)
                  .with_command(params.command)
                  .with_error("No active session"));
    co_return Response::error("No active session - authenticate first");
  }
  SecretMap secrets = effective_secrets(*session_secrets, params.scope);
  // A command may hold a secret's literal value: the audit record masks every value the session knows (not only
  // the run's scope) by its marker, before the record's own truncation and patterns.
  const std::string audit_command = sanitize_output(params.command, *session_secrets);
  session.unlock();  // the command may run for a long time; nobody waits for it

  const std::uint64_t secret_count = secrets.size();
  std::string command = take(params.command);  // the audit record has its own masked copy
  Result<CommandOutput> ran = co_await run_with_secrets(std::move(command), std::move(secrets),
                                                        std::move(params.working_dir));
  if (!ran) {
    log_event(AuditEvent::make(EventType::CommandError, AuditResult::Failure)
                  .with_command(audit_command)
                  .with_error(ran.error()));
    co_return Response::error(ran.error());
  }
  AuditEvent event = AuditEvent::make(EventType::CommandRun, AuditResult::Success).with_command(audit_command);
  event.secret_count = secret_count;
  event.exit_code = ran->exit_code;
  log_event(std::move(event));
  co_return Response::ok(RunData{ran->exit_code, std::move(ran->output)});
}

}  // namespace zelk
