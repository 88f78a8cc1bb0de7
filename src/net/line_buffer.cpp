#include "net/line_buffer.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace zelk {

LineBuffer::~LineBuffer() {
  if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
}

std::span<char> LineBuffer::prepare(std::size_t at_least) {
  if (begin_ > 0 && (begin_ == end_ || buf_.size() - end_ < at_least)) {
    // Move the unconsumed bytes to the front and wipe what they leave behind.
    const std::size_t live = end_ - begin_;
    std::memmove(buf_.data(), buf_.data() + begin_, live);
    OPENSSL_cleanse(buf_.data() + live, end_ - live);
    begin_ = 0;
    end_ = live;
  }
  if (buf_.size() - end_ < at_least) {
    std::vector<char> bigger(std::max(buf_.size() * 2, end_ + at_least));
    if (end_ > 0) std::memcpy(bigger.data(), buf_.data(), end_);
    if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
    buf_.swap(bigger);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void LineBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::span<char> space = prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

LineBuffer::Next LineBuffer::next(std::string_view& line) {
  if (end_ == begin_) return Next::NeedMore;
  const char* start = buf_.data() + begin_;
  const std::size_t avail = end_ - begin_;
  const void* nl = std::memchr(start + scanned_, '\n', avail - scanned_);
  if (nl == nullptr) {
    scanned_ = avail;
    return avail > max_line_ ? Next::TooLong : Next::NeedMore;
  }
  line_len_ = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
  if (line_len_ - 1 > max_line_) return Next::TooLong;
  line = std::string_view(start, line_len_);
  return Next::Line;
}

void LineBuffer::consume_line() {
  OPENSSL_cleanse(buf_.data() + begin_, line_len_);
  begin_ += line_len_;
  line_len_ = 0;
  scanned_ = 0;
  if (begin_ == end_) shrink();
}

void LineBuffer::consume_rest() {
  OPENSSL_cleanse(buf_.data() + begin_, end_ - begin_);
  begin_ = end_ = scanned_ = line_len_ = 0;
  shrink();
}

void LineBuffer::shrink() {
  // After a large request, give the memory back instead of keeping it for the connection's life.
  if (buf_.size() <= KEEP_CAPACITY) return;
  OPENSSL_cleanse(buf_.data(), buf_.size());
  std::vector<char>().swap(buf_);
  begin_ = end_ = 0;
}

}  // namespace zelk
