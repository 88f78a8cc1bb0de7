// Placeholder substitution for run requests: every "$env[NAME]" in a command becomes the value of the secret
// NAME. Pure (no I/O, no logging); called by the command runner on any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/secrets.hpp"

namespace zelk {

// A placeholder is "$env[" + one or more characters other than "]" + "]", found left to right without
// overlap in `command` as received. Values are inserted verbatim and never scanned again. When a name is
// missing the result is "Secret not found: {name}" for the rightmost missing placeholder, and no partly
// substituted text is returned. The caller owns (and should wipe) the returned text: it holds secret values.
Result<std::string> substitute_secrets(std::string_view command, const SecretMap& secrets);

}  // namespace zelk
