// Framing for newline-delimited requests: bytes read from a connection go in, complete lines come out, and a
// line longer than the cap is refused before it is buffered further. Consumed bytes are wiped (request lines
// carry secrets). Pure; owned by one connection's coroutine.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace zelk {

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer();

  // Free space to read into; commit() the number of bytes actually read.
  std::span<char> prepare(std::size_t at_least = 8192);
  void commit(std::size_t n);

  enum class Next { Line, NeedMore, TooLong };
  // The next complete line, its line feed included. TooLong: no line feed within the cap.
  Next next(std::string_view& line);
  // What is left without a line feed (the last line of a stream that ended without one).
  std::string_view rest() const { return {buf_.get() + begin_, end_ - begin_}; }
  // Drops (and wipes) the line last returned by next(), or everything left after rest().
  void consume_line();
  void consume_rest();

  // Nothing buffered: release() may then give the storage back (an idle connection holds none).
  bool empty() const { return begin_ == end_; }
  void release();

 private:
  static constexpr std::size_t KEEP_CAPACITY = 1024 * 1024;
  void shrink();  // only when empty
  void release_storage();  // wipes the bytes ever written, then frees

  std::size_t max_line_;
  std::unique_ptr<char[]> buf_;  // uninitialised storage: only bytes read into it are ever looked at
  std::size_t size_ = 0;
  std::size_t high_ = 0;  // bytes of buf_ ever written since it was allocated
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last byte read
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no line feed
  std::size_t line_len_ = 0;
};

}  // namespace zelk
