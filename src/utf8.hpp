// Lossy UTF-8 decoding of a child's output bytes. Pure; called by the command runner on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// Returns `bytes` as valid UTF-8: each maximal subpart of an ill-formed sequence (the longest prefix of a
// well-formed sequence, or a single byte that cannot start one) becomes one U+FFFD. Valid input is returned
// without a copy.
std::string decode_utf8_lossy(std::string bytes);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace zelk
