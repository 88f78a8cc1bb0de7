// Placeholder substitution for run requests: every "$env[NAME]" in a command becomes the value of the secret
// NAME. Pure (no I/O, no logging); called by the command runner on any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/secrets.hpp"
#include "support/wiped_string.hpp"

namespace zelk {

// A placeholder is "$env[" + one or more characters other than "]" + "]", found left to right without
// overlap in `command` as received. Values are inserted verbatim and never scanned again. When a name is
// missing the result is "Secret not found: {name}" for the rightmost missing placeholder, and no partly
// substituted text is returned. The result's size is known before it is built: past `max_size` bytes the result is
// "Command too long after substitution: {size} bytes (the limit for one shell script is {max_size} bytes)" and
// nothing is built. The returned text holds secret values; its allocator wipes it.
Result<WipedString> substitute_secrets(std::string_view command, const SecretMap& secrets,
                                       std::size_t max_size = std::numeric_limits<std::size_t>::max());

}  // namespace zelk
