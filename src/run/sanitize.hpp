// Output redaction for run requests: every occurrence of a secret value becomes "[REDACTED:{name}]". Pure (no
// I/O, no logging); called by the command runner on any thread (large outputs on the CPU pool).
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "support/secrets.hpp"
#include "support/wiped_string.hpp"

namespace zelk {

// The result is that of one pass per non-empty value, longest value first (equal lengths by name), each pass
// replacing the value's non-overlapping occurrences left to right in the text the previous pass left. Values
// that cannot occur inside or across a marker (no "[" or "]", not part of any marker) are found together in one
// scan of the text, whatever their number; the others keep a pass of their own. Only the raw value is searched.
std::string sanitize_output(std::string_view output, const SecretMap& secrets);

// The same, rewriting `text` (a text without any occurrence is left as it is, without a copy).
void sanitize_in_place(std::string& text, const SecretMap& secrets);

// The same for a run's output, refusing to grow past `max_size` bytes: returns false, with `text` wiped, when the
// text passes that size at any step (a one-character value can make a text twelve times longer or more).
bool redact_output(WipedString& text, const SecretMap& secrets,
                   std::size_t max_size = std::numeric_limits<std::size_t>::max());

}  // namespace zelk
