// The JSON string writer against a byte-at-a-time reference: every byte value at every position of a block,
// random texts, and the size it announces.
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace zelk::json {
namespace {

std::string reference(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

void expect_written_as_reference(std::string_view s) {
  std::string out = "prefix:";
  write_string(out, s);
  ASSERT_EQ(out, "prefix:" + reference(s));
  ASSERT_EQ(string_size(s), reference(s).size());
}

TEST(WriteString, EveryByteAtEveryPositionOfABlock) {
  // Lengths around the 16-byte blocks, the byte at each offset, surrounded by plain text or by other escapes.
  for (int c = 0; c < 256; ++c) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u}) {
      for (std::size_t at = 0; at < length; ++at) {
        for (const char filler : {'a', '\n', '"', '\x01', '\xC3'}) {
          std::string s(length, filler);
          s[at] = static_cast<char>(c);
          SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at << " of " << length << " filler "
                                          << static_cast<int>(filler));
          expect_written_as_reference(s);
        }
      }
    }
  }
}

TEST(WriteString, RandomTextsAgreeWithTheReference) {
  std::mt19937 rng(11);
  const std::string common = "ab \"\\\n\t\x01\x1f\x7f\xC3\xA9";
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 300, ' ');
    for (char& ch : s) ch = rng() % 3 == 0 ? static_cast<char>(rng()) : common[rng() % common.size()];
    expect_written_as_reference(s);
  }
  expect_written_as_reference("");
  expect_written_as_reference(std::string(100000, 'x') + "\n" + std::string(100000, '"'));
}

}  // namespace
}  // namespace zelk::json
