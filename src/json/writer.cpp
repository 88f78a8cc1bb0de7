#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zelk::json {
namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Bytes an escaped byte takes beyond its own one.
std::size_t escape_extra(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 1;
    default: return 5;
  }
}

}  // namespace

// The escape sequence of every byte that needs one, padded to 8 bytes so it is written with one store.
struct Escape {
  char text[8];
  std::uint8_t size;
};

constexpr std::array<Escape, 256> make_escapes() {
  std::array<Escape, 256> table{};
  constexpr char hex[] = "0123456789abcdef";
  for (unsigned c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf], 0, 0}, 6};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  return table;
}

constexpr std::array<Escape, 256> ESCAPES = make_escapes();

// Writes the escape sequence for `c` at `d` (8 bytes of room needed); returns the position after it.
char* write_escape(char* d, unsigned char c) {
  const Escape& e = ESCAPES[c];
  std::memcpy(d, e.text, sizeof e.text);
  return d + e.size;
}

#ifdef __SSE2__
// Copies `n` (at most 16) bytes from `src`, as one 16-byte move when `available` source bytes allow it (the
// destination has room: the writer keeps 16 bytes of slack).
inline void copy_plain(char* d, const unsigned char* src, std::size_t n, std::size_t available) {
  if (available >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  } else {
    std::memcpy(d, src, n);
  }
}

// Bit i set when byte i of the block needs an escape.
int escape_mask(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1F, unsigned
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
}

#endif

// Plain text goes 16 bytes at a time: each block is stored whole, then the write position advances only past
// its leading plain bytes (the next block overwrites the rest); hence the slack escaped_room leaves.
char* write_escaped(char* d, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  std::size_t i = 0;
#ifdef __SSE2__
  while (size - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    int mask = escape_mask(v);
    if (mask == 0) {
      i += 16;
      d += 16;
      continue;
    }
    // Every escape of the block in turn. The plain bytes before the first were stored with the block; those
    // after an escape are copied again from the source, 16 at a time while the source has 16 bytes left.
    std::size_t done = 0;
    while (mask != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctz(mask));
      if (done > 0) copy_plain(d, p + i + done, at - done, size - (i + done));
      d = write_escape(d + (at - done), p[i + at]);
      done = at + 1;
      mask &= mask - 1;
    }
    copy_plain(d, p + i + done, 16 - done, size - (i + done));
    d += 16 - done;
    i += 16;
  }
#endif
  for (; i < size; ++i) {
    if (needs_escape(p[i])) {
      d = write_escape(d, p[i]);
    } else {
      *d++ = static_cast<char>(p[i]);
    }
  }
  return d;
}

void write_string(std::string& out, std::string_view s) {
  // The exact size is known first, so the text is written straight into place.
  const std::size_t start = out.size();
  out.resize(start + string_size(s) + ESCAPE_SLACK);
  char* d = out.data() + start;
  *d++ = '"';
  d = write_escaped(d, s);
  *d++ = '"';
  out.resize(static_cast<std::size_t>(d - out.data()));
}

std::size_t string_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  std::size_t i = 0;
#ifdef __SSE2__
  // Per block, the bytes needing an escape (+1 each) and those needing \u00xx (+4 more) are counted in byte
  // lanes, summed every 255 blocks before a lane can overflow: no branch per escape.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (s.size() - i >= 16) {
    __m128i escapes = _mm_setzero_si128();
    __m128i long_escapes = _mm_setzero_si128();
    for (int k = 0; k < 255 && s.size() - i >= 16; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      __m128i named = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
      named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
      named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
      named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\b')));
      named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\f')));
      escapes = _mm_sub_epi8(escapes, _mm_or_si128(control, _mm_or_si128(quote, backslash)));
      long_escapes = _mm_sub_epi8(long_escapes, _mm_andnot_si128(named, control));
    }
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(escapes, _mm_setzero_si128()),
                                       _mm_slli_epi64(_mm_sad_epu8(long_escapes, _mm_setzero_si128()), 2));
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (needs_escape(c)) n += escape_extra(c);
  }
  return n;
}

void write_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void write_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace zelk::json
