// The project's one UTF-8 codec: validation, lossy decoding of a child's output bytes, one code point at a
// time for diagnostics, and encoding. Pure; called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/wiped_string.hpp"

namespace zelk {

// Returns `bytes` as valid UTF-8: each maximal subpart of an ill-formed sequence (the longest prefix of a
// well-formed sequence, or a single byte that cannot start one) becomes one U+FFFD. Valid input is returned
// without a copy.
std::string decode_utf8_lossy(std::string bytes);
// The same for raw command output; the input's block is wiped when a corrected copy replaces it.
WipedString decode_utf8_lossy(WipedString bytes);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);

// Decodes the well-formed sequence starting at text[i] into `cp`; returns its length, or 0 when the bytes there
// are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace zelk
