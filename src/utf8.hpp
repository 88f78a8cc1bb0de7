// Lossy UTF-8 decoding of a child's output bytes. Pure; called by the command runner on any thread.
#pragma once

#include <string>

namespace zelk {

// Returns `bytes` as valid UTF-8: each maximal subpart of an ill-formed sequence (the longest prefix of a
// well-formed sequence, or a single byte that cannot start one) becomes one U+FFFD. Valid input is returned
// without a copy.
std::string decode_utf8_lossy(std::string bytes);

}  // namespace zelk
