// Output redaction for run requests: every occurrence of a secret value becomes "[REDACTED:{name}]". Pure (no
// I/O, no logging); called by the command runner on any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/secrets.hpp"

namespace zelk {

// One pass per non-empty value, longest value first (equal lengths by name), each pass replacing the value's
// non-overlapping occurrences left to right in the text the previous pass left. Only the raw value is searched.
std::string sanitize_output(std::string_view output, const SecretMap& secrets);

// The same, rewriting `text` in place (saves a copy of a large output; passes reuse one scratch buffer).
void sanitize_in_place(std::string& text, const SecretMap& secrets);

}  // namespace zelk
