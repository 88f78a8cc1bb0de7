/*
 * Tests serve_lines over a local socket pair: serve wraps the service's answer so every line it is
 * handed gets recorded, then runs a server coroutine with serve_lines and a client coroutine that
 * writes the input, half-closes and reads until the server closes. io.run returns once both
 * coroutines finish, and the Outcome holds what the client received, which lines reached the
 * handler, and the ConnectionEnd reason and error text. The tests cover pipelined lines, answers
 * streamed in pieces, line caps, invalid UTF-8, refused admission and a handler that throws.
 */
#include "net/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Reason = ConnectionEnd::Reason;

// Filled in by the two coroutines in serve and read only after io.run has returned.
struct Outcome {
  ConnectionEnd end;
  std::string received;              // everything the client read until the server side closed
  std::vector<std::string> answered;  // lines the handler saw
};

// Runs serve_lines on one end of a socket pair; the client writes `input`, half-closes and reads to the end.
Outcome serve(const std::string& input, LineService service) {
  asio::io_context io;
  stream_protocol::socket server(io), client(io);
  asio::local::connect_pair(server, client);
  Outcome outcome;
  // Copies the original handler before service.answer is replaced; a wrapper that called
  // service.answer itself would call itself.
  auto answer = service.answer;
  // Records each line exactly as handed over, trailing line feed included, then delegates to the
  // copied handler.
  service.answer = [&outcome, answer](std::string_view line) -> asio::awaitable<StreamedText> {
    outcome.answered.emplace_back(line);
    co_return co_await answer(line);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The third argument turns a transport error code into the text stored in end.error; here
        // it is the code's message().
        outcome.end = co_await serve_lines(server, service, [](const boost::system::error_code& ec) {
          return ec.message();
        });
        // Closing the server end gives the client end-of-file, which is what lets its
        // read-to-the-end complete.
        server.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // as_tuple returns errors instead of throwing them, so a server that stops reading early
        // cannot raise an exception inside a detached coroutine.
        co_await asio::async_write(client, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
        // The half-close lets serve_lines see end of input, which is how a last line without a
        // line feed still gets answered.
        client.shutdown(asio::socket_base::shutdown_send);
        co_await asio::async_read(client, asio::dynamic_buffer(outcome.received),
                                  asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  // Returns only when both coroutines are done, so the locals they capture by reference outlive
  // them.
  io.run();
  return outcome;
}

// Its answer strips one trailing line feed and wraps the rest in angle brackets, so "two\n"
// becomes "<two>". With admit left empty, lines are answered, as the first test shows.
LineService echo_service(std::size_t max_line = 1024) {
  return LineService{
      .max_line = max_line,
      .admit = {},
      .answer = [](std::string_view line) -> asio::awaitable<StreamedText> {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        co_return "<" + text + ">";
      },
      .too_long = [] { return std::string("too long"); },
  };
}

TEST(ServeLines, AnswersPipelinedLinesInOrderAndALastLineWithoutLineFeed) {
  const Outcome o = serve("one\ntwo\n\nthree", echo_service());
  // serve_lines adds a line feed after each answer, so the empty line gives "<>" and the
  // unterminated "three" still ends in a line feed.
  EXPECT_EQ(o.received, "<one>\n<two>\n<>\n<three>\n");
  EXPECT_EQ(o.answered, (std::vector<std::string>{"one\n", "two\n", "\n", "three"}));
  EXPECT_EQ(o.end.reason, Reason::Closed);
}

TEST(ServeLines, AnAnswerInPiecesArrivesAsOneLineBeforeTheNextAnswer) {
  LineService service = echo_service();
  service.answer = [](std::string_view line) -> asio::awaitable<StreamedText> {
    if (line != "big\n") co_return std::string("small");
    StreamedText text(std::string("["));
    // Pieces come off the back, so they arrive as "a", then the run of b, then "c]". The shared
    // pointers keep the vector and the current piece alive in a copyable callback.
    auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"c]", std::string(300000, 'b'), "a"});
    auto current = std::make_shared<std::string>();
    text.more = [pieces, current](std::string_view& out) {
      *current = pieces->back();
      pieces->pop_back();
      // out views *current, so it stays valid after pop_back has destroyed the vector's copy of
      // the piece.
      out = *current;
      // Returns false on the third call, yet the "c]" delivered by that call is still written, as
      // the expected text shows.
      return !pieces->empty();
    };
    co_return text;
  };
  const Outcome o = serve("big\nnext\n", service);
  // A 300000-byte piece is far larger than one socket write, yet "small" appears only after the
  // whole first answer.
  EXPECT_EQ(o.received, "[a" + std::string(300000, 'b') + "c]\nsmall\n");
  EXPECT_EQ(o.end.reason, Reason::Closed);
}

TEST(ServeLines, EndsWithTheReasonTheTransportLogs) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max_line;
    std::string received;
    Reason reason;
    std::string error;
  };
  // In the first case "ok" is answered, then the 40-byte line passes the 16-byte cap, so too_long
  // is written and the connection ends. In the UTF-8 case the bad line and the "never" line after
  // it get no answer.
  const std::vector<Case> cases = {
      {"over the cap: the refusal, then the end", "ok\n" + std::string(40, 'x') + "\n", 16, "<ok>\ntoo long\n",
       Reason::LineTooLong, ""},
      {"over the cap without a line feed yet", std::string(40, 'x'), 16, "too long\n", Reason::LineTooLong, ""},
      {"invalid UTF-8: no answer for that line", "ok\nbad\xff\nnever\n", 1024, "<ok>\n", Reason::ReadError,
       "stream did not contain valid UTF-8"},
      {"nothing sent", "", 1024, "", Reason::Closed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = serve(c.input, echo_service(c.max_line));
    EXPECT_EQ(o.received, c.received);
    EXPECT_EQ(o.end.reason, c.reason);
    EXPECT_EQ(o.end.error, c.error);
  }
}

TEST(ServeLines, RefusedAdmissionReadsNothing) {
  LineService service = echo_service();
  // Refusing admission ends the connection before anything is read or written.
  service.admit = []() -> asio::awaitable<bool> { co_return false; };
  const Outcome o = serve("status\n", service);
  EXPECT_EQ(o.end.reason, Reason::Refused);
  EXPECT_TRUE(o.answered.empty());
  EXPECT_EQ(o.received, "");
}

TEST(ServeLines, AnExceptionFromTheHandlerEndsOnlyThisConnection) {
  LineService service = echo_service();
  service.answer = [](std::string_view line) -> asio::awaitable<StreamedText> {
    // The throw ends the connection as Internal with the exception's message as the error text, so
    // "b" is never answered and only the first "fine" reaches the client.
    if (line == "boom\n") throw std::runtime_error("handler bug");
    co_return std::string("fine");
  };
  const Outcome o = serve("a\nboom\nb\n", service);
  EXPECT_EQ(o.received, "fine\n");
  EXPECT_EQ(o.end.reason, Reason::Internal);
  EXPECT_EQ(o.end.error, "handler bug");
}

}  // namespace
}  // namespace zelk::net
