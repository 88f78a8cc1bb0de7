#include "support/utf8.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelk
