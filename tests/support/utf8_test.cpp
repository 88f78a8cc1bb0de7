#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zelk {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

struct Case {
  std::string bytes;
  std::string expected;
};

TEST(Utf8LossyTest, ReplacesEachMaximalSubpart) {
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii\n", "plain ascii\n"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xFF", R},
      {"a\x80\xBF" "b", "a" R R "b"},                    // lone continuation bytes: one each
      {"\xC0\xAF", R R},                                  // C0, C1 never start a sequence
      {"\xE0\x80\xAF", R R R},                            // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", R R R},                            // surrogate
      {"\xF4\x90\x80\x80", R R R R},                      // above U+10FFFF
      {"\xF5\x80", R R},
      {"\xE2\x82", R},                                    // truncated at the end: one for the prefix
      {"\xE2\x82" "A", R "A"},                            // truncated before ASCII
      {"\xF0\x9F\x98" "\xC3\xA9", R "\xC3\xA9"},          // truncated before a valid sequence
      {"Hello \xF0\x90\x80World", "Hello " R "World"},
      // The Unicode standard's example for maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
      {"0123456789abcdef\xFF" "0123456789abcdef", "0123456789abcdef" R "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected);
  }
}

TEST(Utf8ValidTest, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain ascii"));
  EXPECT_TRUE(valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"));
  for (const char* bad : {"\xff", "\xc3", "\xc3(", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "ok\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
}

// Byte at a time, straight from the Unicode table of well-formed sequences: one U+FFFD per maximal subpart.
std::string reference_lossy(const std::string& b) {
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      out.push_back(b[i++]);
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, low = 0xA0;
    else if (c == 0xED) need = 2, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, low = 0x90;
    else if (c == 0xF4) need = 3, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    std::size_t k = 1;
    while (k <= need && i + k < b.size()) {
      const auto d = static_cast<unsigned char>(b[i + k]);
      if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xBF)) break;
      ++k;
    }
    if (need > 0 && k > need) {
      out.append(b, i, k);
    } else {
      out += R;
    }
    i += k;
  }
  return out;
}

TEST(Utf8LossyTest, AgreesWithAByteAtATimeDecoderAcrossBlocks) {
  // ASCII runs of every length put multi-byte sequences, whole, cut or broken, on every side of the 8- and
  // 32-byte blocks the fast path skips.
  std::mt19937 rng(5);
  const std::vector<std::string> pieces = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xE2\x82",
                                           "\xF0\x9F", "\xC3", "\x80", "\xFF", "\xED\xA0\x80", "\xE0\x80\xAF", "\xC0\xAF"};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    for (int n = static_cast<int>(rng() % 6); n-- > 0;) {
      bytes.append(rng() % 40, static_cast<char>('a' + rng() % 26));
      bytes += rng() % 4 == 0 ? std::string(1, static_cast<char>(rng())) : pieces[rng() % pieces.size()];
    }
    bytes.append(rng() % 40, 'z');
    const std::string expected = reference_lossy(bytes);
    ASSERT_EQ(decode_utf8_lossy(bytes), expected) << testing::PrintToString(bytes);
    ASSERT_EQ(std::string_view(decode_utf8_lossy(to_wiped(bytes))), expected);
    ASSERT_EQ(valid_utf8(bytes), expected == bytes);
  }
}

}  // namespace
}  // namespace zelk
