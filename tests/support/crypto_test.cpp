/*
 * Tests the crypto helpers: strict Base64 decoding and encoding, lowercase hex, random bytes and
 * bounded random numbers, and a comparison of length and bytes. The Base64 tests start from fixed
 * vectors, where each refused input must come back as nullopt. They then round-trip every length
 * from 0 to 256 and 50 random 32-byte keys. The random tests check only lengths, ranges and that
 * draws differ, so they rely on chance being overwhelmingly on their side.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelk::crypto {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string text;
  std::optional<std::string> bytes;  // nullopt: must be refused
};

// Strict means the length is a multiple of 4, '=' appears only as the last one or two characters,
// no other character falls outside A-Z a-z 0-9 + /, and the unused low bits of the last character
// are zero. For example 'g' is 100000 and 'h' is 100001: "Zg==" and "Zh==" would both give "f",
// and only the first is accepted.
TEST(Base64DecodeStrict, AcceptsCanonicalAndRefusesEverythingElse) {
  const std::vector<DecodeCase> cases = {
      // RFC 4648 section 10 vectors.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      // Binary content, '+' and '/' included.
      {"+/8A", "\xfb\xff\x00"s},
      {"AAAA", "\0\0\0"s},
      // Missing or extra padding.
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm8", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm9v====", std::nullopt},
      {"====", std::nullopt},
      {"A===", std::nullopt},
      {"=Zg=", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Z", std::nullopt},
      // Non-canonical trailing bits.
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"Zm/=", std::nullopt},
      // Whitespace and characters outside the standard alphabet.
      {"Zm9v\n", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9vYmFy\r\n", std::nullopt},
      {"-_8A", std::nullopt},
      {"+_8A", std::nullopt},
      {"Zm9\x80", std::nullopt},
      {"Zm9\xff", std::nullopt},
      {"Zm9\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    // Optionals are compared, so a refused input that decodes to anything, even to empty bytes,
    // fails its case.
    EXPECT_EQ(base64_decode_strict(c.text), c.bytes) << "input: \"" << c.text << "\"";
  }
}

TEST(Base64Encode, RfcVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\x00"s, "+/8A"},
  };
  // "+/8A" checks the two symbols: fb ff 00 splits into 111110 111111 111100 000000, that is 62
  // '+', 63 '/', 60 '8' and 0 'A'.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text);
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  for (std::size_t len = 0; len <= all_bytes.size(); ++len) {
    // Taking the last len bytes tries every length from 0 to 256, so every remainder mod 3, and
    // with it no padding, one '=' or two, appears many times; the full length covers every byte
    // value.
    const std::string bytes = all_bytes.substr(all_bytes.size() - len);
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes) << "length " << len;
  }
  for (int i = 0; i < 50; ++i) {
    const std::string key = random_bytes(32);
    const std::string text = base64_encode(key);
    // 32 bytes are 10 groups of 3 plus 2 left over, which makes 11 groups of 4 characters, 44 in
    // all, ending in one '='.
    EXPECT_EQ(text.size(), 44U);
    EXPECT_EQ(base64_decode_strict(text), key);
  }
}

TEST(HexLower, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower("\x00\x01\x0f\x10\x7f\x80\xab\xff"s), "00010f107f80abff");
  EXPECT_EQ(hex_lower("zelk"), "7a656c6b");
}

TEST(RandomBytes, GivesTheRequestedLengthAndVaries) {
  EXPECT_EQ(random_bytes(0), "");
  const std::string a = random_bytes(32);
  const std::string b = random_bytes(32);
  EXPECT_EQ(a.size(), 32U);
  EXPECT_NE(a, b);
}

TEST(RandomBelow, StaysInRangeAndReachesEveryValue) {
  EXPECT_EQ(random_below(1), 0U);
  std::set<std::uint32_t> seen;
  // With 2000 draws over 7 values, the chance that one value never appears is negligible, so the
  // set-size check does not flake in practice.
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t value = random_below(7);
    ASSERT_LT(value, 7U);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 7U);
  // A bound just above 2^31 rejects almost half of the raw draws; the result must still be in range.
  for (int i = 0; i < 200; ++i) ASSERT_LT(random_below(0x80000001U), 0x80000001U);
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("012345", "012345"));
  EXPECT_FALSE(constant_time_equal("012345", "012346"));
  EXPECT_FALSE(constant_time_equal("12345", "012345"));
  EXPECT_FALSE(constant_time_equal("012345", "01234"));
  EXPECT_FALSE(constant_time_equal("", "0"));
  // The embedded NUL shows that the full string length is compared, not the bytes up to the first
  // zero.
  EXPECT_TRUE(constant_time_equal("a\0b"s, "a\0b"s));
  EXPECT_FALSE(constant_time_equal("a\0b"s, "a\0c"s));
}

}  // namespace
}  // namespace zelk::crypto
