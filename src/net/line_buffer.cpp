/*
 * Buffers bytes read from a connection and hands them out as line-feed-terminated lines. The
 * caller loops: prepare(), read into the span, commit(n), then next() until it stops returning
 * Line, calling consume_line() after each Line. Unconsumed bytes live in [begin_, end_). scanned_
 * lets next() skip bytes it has already searched. Consumed, moved-from and freed bytes are wiped
 * with OPENSSL_cleanse before reuse or release.
 */
#include "net/line_buffer.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace zelk {

LineBuffer::~LineBuffer() { release_storage(); }

// Compaction runs first, so consumed space is reused before the buffer grows. Growth doubles, or
// takes end_ + at_least when doubling is too small: size 8192, end_ 8000 and at_least 8192 give
// 16384.
std::span<char> LineBuffer::prepare(std::size_t at_least) {
  if (begin_ > 0 && (begin_ == end_ || size_ - end_ < at_least)) {
    // Move the unconsumed bytes to the front and wipe what they leave behind.
    const std::size_t live = end_ - begin_;
    std::memmove(buf_.get(), buf_.get() + begin_, live);
    OPENSSL_cleanse(buf_.get() + live, end_ - live);
    begin_ = 0;
    end_ = live;
  }
  if (size_ - end_ < at_least) {
    const std::size_t bigger_size = std::max(size_ * 2, end_ + at_least);
    std::unique_ptr<char[]> bigger(new char[bigger_size]);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    release_storage();
    buf_ = std::move(bigger);
    size_ = bigger_size;
    // Only the end_ copied bytes of the new block are written, so high_ restarts there;
    // release_storage() already wiped the old block up to its own high_.
    high_ = end_;
  }
  return {buf_.get() + end_, size_ - end_};
}

void LineBuffer::commit(std::size_t n) {
  end_ += n;
  high_ = std::max(high_, end_);
}

LineBuffer::Next LineBuffer::next(std::string_view& line) {
  if (end_ == begin_) return Next::NeedMore;
  const char* start = buf_.get() + begin_;
  const std::size_t avail = end_ - begin_;
  // The search resumes after scanned_, so a line arriving over many reads is searched about once
  // overall.
  const void* nl = std::memchr(start + scanned_, '\n', avail - scanned_);
  if (nl == nullptr) {
    scanned_ = avail;
    return avail > max_line_ ? Next::TooLong : Next::NeedMore;
  }
  line_len_ = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
  // The length is checked without its line feed. With max_line_ 4, "abcd\n" is a Line, while five
  // bytes with no line feed are TooLong.
  if (line_len_ - 1 > max_line_) return Next::TooLong;
  line = std::string_view(start, line_len_);
  return Next::Line;
}

void LineBuffer::consume_line() {
  OPENSSL_cleanse(buf_.get() + begin_, line_len_);
  begin_ += line_len_;
  line_len_ = 0;
  scanned_ = 0;
  if (begin_ == end_) shrink();
}

void LineBuffer::consume_rest() {
  OPENSSL_cleanse(buf_.get() + begin_, end_ - begin_);
  begin_ = end_ = scanned_ = line_len_ = 0;
  shrink();
}

void LineBuffer::release() {
  if (begin_ != end_) return;
  release_storage();
  begin_ = end_ = scanned_ = line_len_ = 0;
}

void LineBuffer::shrink() {
  // After a large request, give the memory back instead of keeping it for the connection's life.
  if (size_ <= KEEP_CAPACITY) return;
  release_storage();
  begin_ = end_ = 0;
}

void LineBuffer::release_storage() {
  if (buf_) OPENSSL_cleanse(buf_.get(), high_);
  buf_.reset();
  size_ = high_ = 0;
}

}  // namespace zelk
