// The connection loop every transport shares: frames newline-delimited requests on any Asio stream, answers
// them strictly in order through a caller-given handler, enforces the line cap before buffering, and reports
// how the connection ended. It knows nothing of requests, sessions or peers: the transport supplies the
// admission step, the handler and the texts. Runs as one coroutine per connection on the runtime's workers.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "net/line_buffer.hpp"
#include "support/secrets.hpp"
#include "support/streamed_text.hpp"
#include "support/utf8.hpp"

namespace zelk::net {

// How a connection ended. `error` holds the error's text for ReadError, WriteError and Internal.
struct ConnectionEnd {
  enum class Reason {
    Closed,       // the peer ended its side after its last request had been answered
    Refused,      // the admission step said no; nothing was read or written
    ReadError,    // a read failed, or a line was not valid UTF-8 ("stream did not contain valid UTF-8")
    WriteError,   // a response could not be written
    LineTooLong,  // a line passed the cap; the transport's refusal was written (or attempted)
    Internal,     // an exception escaped the handler: a bug, confined to this connection
  };
  Reason reason = Reason::Closed;
  std::string error;
};

struct LineService {
  // Longest accepted request line, line feed included. Checked before the line is buffered further.
  std::size_t max_line = 0;
  // Runs once before anything is read; false ends the connection at once (Refused). Optional.
  std::function<boost::asio::awaitable<bool>()> admit;
  // Answers one request line (passed as read, line feed included, valid UTF-8) with one response text
  // without its line feed, whole or in pieces (each written as it is produced). Must always produce an
  // answer; what was written is wiped.
  std::function<boost::asio::awaitable<StreamedText>(std::string_view line)> answer;
  // The response text (without line feed) sent when a line passes the cap, before the connection ends.
  std::function<std::string()> too_long;
};

// The first read of each request: enough for typical request lines.
inline constexpr std::size_t IDLE_READ = 1024;

inline constexpr std::string_view INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

// Wipes a response line and gives its memory back rather than holding it while the connection idles.
inline void release_line(std::string& line) {
  wipe(line);
  std::string().swap(line);
}

inline constexpr std::size_t LARGE_RESPONSE = 1024 * 1024;

// Before a large response on a socket: a send buffer of a few MiB (as far as the system allows) moves it in a
// few hundred writes instead of thousands of wake-ups. Kernel memory is only used while the peer lags behind.
template <class Stream>
void prepare_large_write(Stream& stream) {
  if constexpr (requires(boost::system::error_code& ec) {
                  stream.set_option(boost::asio::socket_base::send_buffer_size(0), ec);
                }) {
    boost::system::error_code ignored;
    stream.set_option(boost::asio::socket_base::send_buffer_size(4 * 1024 * 1024), ignored);
  }
}

// Serves `stream` until the peer closes it, an I/O error occurs or a line passes the cap. A last request
// without its line feed before the end of the stream is still answered. Closing or shutting down the stream is
// left to the caller, which knows its transport. `error_text` turns an I/O error into its text.
template <class Stream, class ErrorText>
boost::asio::awaitable<ConnectionEnd> serve_lines(Stream& stream, const LineService& service, ErrorText error_text) {
  namespace asio = boost::asio;
  using Reason = ConnectionEnd::Reason;
  if (service.admit && !co_await service.admit()) co_return ConnectionEnd{Reason::Refused, {}};

  LineBuffer buffer(service.max_line);
  std::string out;
  ConnectionEnd end;
  try {
    bool eof = false;
    for (;;) {
      std::string_view line;
      LineBuffer::Next next = buffer.next(line);
      if (next == LineBuffer::Next::NeedMore && eof) {
        if (buffer.rest().empty()) break;
        line = buffer.rest();  // a last request without its line feed
        next = LineBuffer::Next::Line;
      }
      if (next == LineBuffer::Next::TooLong) {
        out = service.too_long();
        out.push_back('\n');
        co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        end = {Reason::LineTooLong, {}};
        break;
      }
      if (next == LineBuffer::Next::NeedMore) {
        // Waiting for a request, a connection holds only a small buffer (an idle one costs little); a line
        // that does not fit gets large reads. (Waiting for readability instead would need Asio's reactor to
        // remember an edge it saw with no operation queued, which it does not.)
        if (buffer.empty()) buffer.release();
        auto space = buffer.prepare(buffer.empty() ? IDLE_READ : 64 * 1024);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(space.data(), space.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
          eof = true;
        } else if (ec) {
          end = {Reason::ReadError, error_text(ec)};
          break;
        }
        buffer.commit(n);
        continue;
      }
      if (!valid_utf8(line)) {
        end = {Reason::ReadError, std::string(INVALID_UTF8_TEXT)};
        break;
      }
      StreamedText answer = co_await service.answer(line);  // the response object is already gone
      if (eof && line.data() == buffer.rest().data() && line.size() == buffer.rest().size()) {
        buffer.consume_rest();
      } else {
        buffer.consume_line();
      }
      // A whole answer goes in one write with its line feed; one in pieces as the pieces come, then the feed.
      out = std::move(answer.head);
      if (!answer.more) out.push_back('\n');
      if (answer.more || out.size() > LARGE_RESPONSE) prepare_large_write(stream);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      for (bool again = static_cast<bool>(answer.more); again && !ec;) {
        std::string_view piece;
        again = answer.more(piece);
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()),
                                                     asio::as_tuple(asio::use_awaitable));
        if (!again && !ec) {
          std::tie(ec, n) =
              co_await asio::async_write(stream, asio::buffer("\n", 1), asio::as_tuple(asio::use_awaitable));
        }
      }
      answer = StreamedText();  // a piece producer wipes what it still holds
      release_line(out);  // responses may carry revealed values
      if (ec) {
        end = {Reason::WriteError, error_text(ec)};
        break;
      }
    }
  } catch (const std::exception& e) {
    end = {Reason::Internal, e.what()};
  }
  wipe(out);
  co_return end;
}

}  // namespace zelk::net
