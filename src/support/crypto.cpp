/*
 * Implements strict base64 decoding and encoding, lower-case hex, OpenSSL random bytes, unbiased
 * bounded draws and constant-time comparison. random_below builds on random_bytes, and neither
 * function keeps any state between calls.
 */
#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zelk::crypto {
namespace {

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

constexpr std::int8_t INVALID = -1;

// Maps each byte to its sextet in the alphabet, with every other byte set to INVALID. It is
// computed at compile time.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = INVALID;
  for (std::size_t i = 0; i < BASE64_ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> DECODE_TABLE = make_decode_table();

std::int8_t sextet(char c) { return DECODE_TABLE[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most the last two characters count as padding. Any earlier '=' is left in the data and
  // refused by the table.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::int8_t value = sextet(text[i]);  // '=' is not in the table, so inner padding is refused
    if (value == INVALID) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    // Each time eight bits have built up, the top eight are emitted and bit_count keeps only the
    // remainder.
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // Leftover bits (2 with "==", 4 with "=") must be zero, or two texts would decode to the same bytes.
  if ((bits & ((1U << bit_count) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Full three-byte groups become four characters. For example, "Man" becomes "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(BASE64_ALPHABET[(group >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // A tail of one or two bytes is padded. For example, "M" gives group 0x4D0000 and encodes as
  // "TQ==".
  if (rest > 0) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(BASE64_ALPHABET[(group >> 18) & 0x3F]);
    out.push_back(BASE64_ALPHABET[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? BASE64_ALPHABET[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Byte 0xA7 gives 'a' from the high nibble and then '7'.
    out.push_back(HEX_DIGITS[byte >> 4]);
    out.push_back(HEX_DIGITS[byte & 0x0F]);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes skip OpenSSL and return an empty string.
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::uint32_t random_below(std::uint32_t bound) {
  if (bound == 0) std::abort();  // contract violation: there is no value to draw
  // 2^32 mod bound: values below it would make the low residues more likely than the rest.
  const std::uint32_t reject_below = (0U - bound) % bound;
  for (;;) {
    std::uint32_t value = 0;
    const std::string bytes = random_bytes(sizeof value);
    // The four random bytes are read big-endian into one 32-bit value.
    for (const char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
    if (value >= reject_below) return value % bound;
  }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelk::crypto
