/*
 * Serves local connections and turns each request line into a JSON response line.
 * handle_connection checks the peer, then collects socket bytes in a capped LineBuffer and cuts
 * them into lines. Each line must be valid UTF-8 before handle_request parses it and dispatch
 * routes it to its handler coroutine. The handler's reply is written back followed by a line feed.
 * SESSION is the process-wide state behind session_lock. init_session must fill it before any
 * request reaches a handler.
 */
#include "handlers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "audit.hpp"
#include "line_buffer.hpp"
#include "logging.hpp"
#include "utf8.hpp"
#include "os_error.hpp"

namespace zelk {
namespace asio = boost::asio;

namespace {

SharedSession SESSION;  // filled once by init_session before the socket is bound, never replaced

// Caps the bytes buffered for one line, so a single client cannot grow the buffer without limit.
constexpr std::size_t kMaxLocalLine = 16 * 1024 * 1024;

// Merges several lambdas into one visitor whose call operators overload each other.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Answers any method that has no handler here, naming it from the variant index.
asio::awaitable<Response> not_available(std::size_t index) {
  co_return Response::error("Method " + std::string(method_name(index)) + " is not available on this system");
}

// Routes by method. Each handler coroutine owns its parameters (moved in by value).
asio::awaitable<Response> dispatch(Request request) {
  // The index is read before the visit because the catch-all lambda needs it. Overload resolution
  // prefers the non-template typed lambdas, so the `auto&` branch only catches the alternatives
  // that are not listed.
  const std::size_t index = request.index();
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
          [](request::Extend& p) { return handle_extend(std::move(p)); },
          [index](auto&) { return not_available(index); },
      },
      request);
}

// Wipes a response line; a large one also gives its memory back rather than holding it for the connection's life.
void release(std::string& line) {
  wipe(line);
  // Buffers above 1 MiB are swapped with an empty string, which frees their memory; smaller ones
  // keep their capacity for reuse.
  if (line.capacity() > 1024 * 1024) std::string().swap(line);
}

// Local peers must be this user (or root): the socket's mode is the first guard, this is the second.
bool peer_allowed(asio::local::stream_protocol::socket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // If the credentials cannot be read, the connection is refused.
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid() || cred.uid == 0;
}

}  // namespace

void init_session(SharedSession session) {
  // A second initialisation is treated as a fatal programming error, not an error to report.
  if (SESSION) {
    std::fputs("Session already initialized\n", stderr);
    std::abort();
  }
  SESSION = std::move(session);
}

AsyncRwLock<Session>& session_lock() {
  // Calling this before init_session throws std::logic_error rather than dereferencing an empty
  // cell.
  if (!SESSION) throw std::logic_error("Session not initialized");
  return *SESSION;
}

asio::awaitable<Response> handle_request(std::string_view line) {
  std::string audit_message;
  // The audit log gets parse_request's audit_message, while the client gets parsed.error().
  Result<Request> parsed = parse_request(line, &audit_message);
  if (!parsed) {
    log_event(AuditEvent::make(EventType::InvalidRequest, AuditResult::Failure).with_error(audit_message));
    co_return Response::error("Invalid request: " + parsed.error());
  }
  co_return co_await dispatch(std::move(parsed).value());
}

asio::awaitable<void> handle_connection(asio::local::stream_protocol::socket socket) {
  using logging::Target;
  if (!peer_allowed(socket)) {
    ZLOG_WARN(Handlers, "Refused a local connection from another user");
    co_return;
  }
  LineBuffer buffer(kMaxLocalLine);
  std::string out;
  try {
    bool eof = false;
    for (;;) {
      std::string_view line;
      LineBuffer::Next next = buffer.next(line);
      // After end of input, bytes without a closing line feed still form one last request. An
      // empty remainder ends the loop.
      if (next == LineBuffer::Next::NeedMore && eof) {
        if (buffer.rest().empty()) break;
        line = buffer.rest();  // a last request without its line feed
        next = LineBuffer::Next::Line;
      }
      if (next == LineBuffer::Next::TooLong) {
        ZLOG_ERROR(Handlers, "Read error: request line longer than {} bytes", kMaxLocalLine);
        out = to_json(Response::error("Request line too long (max " + std::to_string(kMaxLocalLine) + " bytes)"));
        out.push_back('\n');
        // Whatever the write's outcome, the connection ends after the too-long reply.
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        break;
      }
      if (next == LineBuffer::Next::NeedMore) {
        // Reads at most 64 KiB per call. End of input only sets the flag, and the next pass
        // handles whatever is left in the buffer.
        auto space = buffer.prepare(64 * 1024);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
          eof = true;
        } else if (ec) {
          ZLOG_ERROR(Handlers, "Read error: {}", os_error_text(ec));
          break;
        }
        buffer.commit(n);
        continue;
      }
      // A line that is not valid UTF-8 closes the connection without a reply.
      if (!valid_utf8(line)) {
        ZLOG_ERROR(Handlers, "Read error: stream did not contain valid UTF-8");
        break;
      }
      {
        Response response = co_await handle_request(line);
        out = to_json(response);
      }  // the response (a run's whole output, say) is gone before the write
      // The line came from rest() only when it is the unterminated last request, so it is released
      // with consume_rest instead of consume_line. The pointer and size comparison detects that
      // case.
      if (eof && line.data() == buffer.rest().data() && line.size() == buffer.rest().size()) {
        buffer.consume_rest();
      } else {
        buffer.consume_line();
      }
      out.push_back('\n');
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      release(out);  // responses may carry revealed values
      if (ec) {
        ZLOG_ERROR(Handlers, "Write error: {}", os_error_text(ec));
        break;
      }
    }
  } catch (const std::exception& e) {
    // Exceptions from parsing, handlers or the buffer end only this connection; the daemon keeps
    // running.
    ZLOG_ERROR(Handlers, "Connection closed after an internal error: {}", e.what());
  }
  // The too-long path and the exception path leave `out` unreleased, so it is wiped here before
  // the socket closes.
  wipe(out);
  boost::system::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
}

}  // namespace zelk
