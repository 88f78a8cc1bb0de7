#include "remote/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "handlers/handlers.hpp"
#include "net/connection.hpp"
#include "observe/audit.hpp"
#include "observe/logging.hpp"
#include "support/crypto.hpp"
#include "support/os_error.hpp"
#include "support/secrets.hpp"

namespace zelk {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t MAX_DRAINED = 256 * 1024 * 1024;

const std::string& too_long_text() {
  static const std::string text = "Request line too long (max " + std::to_string(MAX_REMOTE_LINE) + " bytes)";
  return text;
}

AuditEvent client_event(EventType type, AuditResult result, const std::string& client) {
  return AuditEvent::make(type, result).with_client(client);
}

// After the refusal line: no more sending, then read and drop what the peer still sends (for a bounded time
// and amount) so that the close does not reset the connection and discard the refusal on the peer's side.
asio::awaitable<void> close_after_refusal(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), REFUSAL_DRAIN_TIME);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < MAX_DRAINED) {
    auto first = co_await (socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) break;  // the peer kept sending: give up waiting for its end
    auto [ec, n] = std::get<0>(first);
    if (ec) break;  // end of stream (or a reset): nothing left to protect
    drained += n;
  }
  socket.close(ignored);
}

}  // namespace

asio::awaitable<StreamedText> handle_remote_request(std::string_view line, const std::string& client,
                                                    const RemoteConfig& config) {
  std::string audit_message;  // the reader's message without request text: the line may carry secrets
  Result<RemoteRequest> parsed = parse_remote_request(line, &audit_message);
  if (!parsed) {
    log_event(client_event(EventType::InvalidRequest, AuditResult::Failure, client).with_error(audit_message));
    co_return to_json(RemoteResponse::failure("Invalid request format: " + parsed.error()));
  }
  RemoteRequest& envelope = parsed.value();
  // Constant time: how long the refusal takes must not tell how much of a guessed token was right. A storm of
  // wrong tokens is answered here, before anything touches the session.
  if (!config.token || !crypto::constant_time_equal(envelope.token, *config.token)) {
    log_event(client_event(EventType::AuthFailure, AuditResult::Failure, client).with_error("Invalid token"));
    co_return to_json(RemoteResponse::failure("Authentication failed"));
  }
  const std::string method = request_method(envelope.request);
  if (std::find(config.allowed_methods.begin(), config.allowed_methods.end(), method) ==
      config.allowed_methods.end()) {
    log_event(client_event(EventType::InvalidRequest, AuditResult::Failure, client)
                  .with_error("Method '" + method + "' not allowed over remote"));
    co_return to_json(RemoteResponse::failure(method_refusal(method, config.allowed_methods)));
  }
  log_event(client_event(EventType::AuthSuccess, AuditResult::Success, client));
  std::string text = canonical_request(std::move(envelope.request));
  Response response = co_await handle_request(text);
  wipe(text);
  co_return wrapped_line(std::move(response));
}

asio::awaitable<Result<void>> handle_remote_connection(tcp::socket socket, std::string client,
                                                       std::shared_ptr<const RemoteConfig> config) {
  using Reason = net::ConnectionEnd::Reason;
  log_event(client_event(EventType::ClientConnect, AuditResult::Success, client));
  const net::LineService service{
      .max_line = MAX_REMOTE_LINE,
      .admit = {},
      .answer = [&client, &config](std::string_view line) {
        return handle_remote_request(line, client, *config);
      },
      .too_long =
          [&client] {
            log_event(client_event(EventType::InvalidRequest, AuditResult::Failure, client).with_error(too_long_text()));
            return to_json(RemoteResponse::failure(too_long_text()));
          },
  };
  const net::ConnectionEnd end = co_await net::serve_lines(
      socket, service, [](const boost::system::error_code& ec) { return os_error_text(ec); });
  boost::system::error_code ignored;
  switch (end.reason) {
    case Reason::WriteError:
    case Reason::Internal:
      socket.close(ignored);
      co_return fail(end.error);
    case Reason::ReadError:
      ZLOG_ERROR(Remote, "Remote read error from {}: {}", client, end.error);
      break;
    case Reason::LineTooLong:
      ZLOG_ERROR(Remote, "Remote read error from {}: request line longer than {} bytes", client, MAX_REMOTE_LINE);
      // On a strand: the drain races a read against a timer (awaitable operators), whose branches must not
      // run on two threads at once. The connection's own coroutine waits meanwhile, so nothing else touches it.
      co_await asio::co_spawn(asio::make_strand(socket.get_executor()), close_after_refusal(socket),
                              asio::use_awaitable);
      break;
    case Reason::Closed:
    case Reason::Refused:
      break;
  }
  log_event(client_event(EventType::ClientDisconnect, AuditResult::Success, client));
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return Result<void>{};
}

}  // namespace zelk
