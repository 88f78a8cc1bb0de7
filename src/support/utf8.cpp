#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zelk {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;  // bytes consumed: the whole sequence, or its maximal ill-formed subpart
  bool valid;
};

// Classifies the sequence starting at `p[0]` (a byte >= 0x80), `n` bytes available (Unicode table 3-7).
Sequence classify(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  std::size_t continuation;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};  // continuation byte, C0, C1 or F5..FF
  }
  std::size_t i = 1;
  for (; i <= continuation; ++i) {
    if (i >= n) return {i, false};
    const bool first = i == 1;
    if (p[i] < (first ? low : 0x80) || p[i] > (first ? high : 0xBF)) return {i, false};
  }
  return {i, true};
}

// Bytes from `p` (at most `size`) that are all ASCII: 32 at a time while they last, then 8, so plain text
// costs one load and one test per block rather than a branch per byte.
std::size_t ascii_prefix(const unsigned char* p, std::size_t size) {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; size - i >= 32; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
  }
#endif
  for (; size - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < size && p[i] < 0x80) ++i;
  return i;
}

// Offset of the first ill-formed sequence, or size when the text is valid.
std::size_t first_invalid(const unsigned char* p, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    i += ascii_prefix(p + i, size - i);
    if (i == size) break;
    const Sequence seq = classify(p + i, size - i);
    if (!seq.valid) return i;
    i += seq.length;
  }
  return size;
}

template <class String>
String decode_lossy(String bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = first_invalid(p, size);
  if (i == size) return bytes;

  String text;
  text.reserve(size + size / 4);
  text.append(bytes, 0, i);
  while (i < size) {
    const std::size_t valid_end = i + first_invalid(p + i, size - i);
    text.append(bytes, i, valid_end - i);
    i = valid_end;
    if (i == size) break;
    i += classify(p + i, size - i).length;
    text.append(REPLACEMENT);
  }
  return text;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  return first_invalid(reinterpret_cast<const unsigned char*>(text.data()), text.size()) == text.size();
}

std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  const Sequence seq = classify(p, text.size() - i);
  if (!seq.valid) return 0;
  static constexpr unsigned char LEAD_MASK[] = {0, 0, 0x1F, 0x0F, 0x07};
  cp = p[0] & LEAD_MASK[seq.length];
  for (std::size_t k = 1; k < seq.length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return seq.length;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_utf8_lossy(std::string bytes) { return decode_lossy(std::move(bytes)); }

WipedString decode_utf8_lossy(WipedString bytes) { return decode_lossy(std::move(bytes)); }

}  // namespace zelk
