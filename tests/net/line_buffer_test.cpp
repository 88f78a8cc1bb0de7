// Request framing: lines split across reads, several lines per read, the cap, and wiping of consumed bytes.
#include "net/line_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zelk {
namespace {

void feed(LineBuffer& b, std::string_view bytes, std::size_t chunk = 8192) {
  while (!bytes.empty()) {
    auto space = b.prepare(chunk);
    const std::size_t n = std::min({space.size(), bytes.size(), chunk});
    std::memcpy(space.data(), bytes.data(), n);
    b.commit(n);
    bytes.remove_prefix(n);
  }
}

std::vector<std::string> drain(LineBuffer& b) {
  std::vector<std::string> lines;
  std::string_view line;
  while (b.next(line) == LineBuffer::Next::Line) {
    lines.emplace_back(line);
    b.consume_line();
  }
  return lines;
}

TEST(LineBuffer, SplitsLinesAcrossAndWithinReads) {
  LineBuffer b(4096);
  feed(b, "ab", 1);
  EXPECT_TRUE(drain(b).empty());
  feed(b, "c\nde\n\nf", 3);
  EXPECT_EQ(drain(b), (std::vector<std::string>{"abc\n", "de\n", "\n"}));
  EXPECT_EQ(b.rest(), "f");
  feed(b, std::string(3000, 'g') + "\n");  // grows past the first allocation
  const auto lines = drain(b);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 3002u);
  b.consume_rest();
  EXPECT_TRUE(b.rest().empty());
}

TEST(LineBuffer, RefusesLinesOverTheCapBeforeTheirEnd) {
  LineBuffer b(10);
  std::string_view line;
  feed(b, "0123456789\n");  // exactly at the cap: accepted
  EXPECT_EQ(b.next(line), LineBuffer::Next::Line);
  b.consume_line();
  feed(b, "0123456789A");  // over the cap with no line feed yet
  EXPECT_EQ(b.next(line), LineBuffer::Next::TooLong);
}

TEST(LineBuffer, WipesConsumedBytes) {
  LineBuffer b(1024);
  feed(b, "secret-one\nsecret-two\n");
  std::string_view line;
  ASSERT_EQ(b.next(line), LineBuffer::Next::Line);
  const char* where = line.data();
  b.consume_line();
  EXPECT_EQ(std::string(where, 10), std::string(10, '\0'));
}

}  // namespace
}  // namespace zelk
