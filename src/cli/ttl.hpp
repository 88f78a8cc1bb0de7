// Durations on the command line and in human output: "90", "90s", "30m", "2h", "1d", "1h30m"; "0" means no
// expiry. Pure; used by the `zelk` subcommands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace zelk::cli {

// Seconds from one or more NUMBER[UNIT] groups (units s, m, h, d; a bare number is seconds). The error is a
// one-line message naming the text.
Result<std::uint64_t> parse_ttl(std::string_view text);

// "1h 2m 3s", "45s", "2d 0h 0m 0s"; negative (the daemon's -1) reads "no expiry".
std::string format_duration(std::int64_t seconds);

}  // namespace zelk::cli
