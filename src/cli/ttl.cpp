/*
 * Turns command-line durations into seconds, and second counts into text for human output.
 * parse_ttl reads the text as NUMBER[UNIT] groups and checks for overflow before every multiply or
 * add. format_duration splits the count into days, hours, minutes and seconds. Once a larger unit
 * has been printed, each smaller unit is printed too, even when it is zero.
 */
#include "cli/ttl.hpp"

#include <limits>

namespace zelk::cli {

Result<std::uint64_t> parse_ttl(std::string_view text) {
  const auto bad = [&](const char* why) {
    return fail("invalid duration '" + std::string(text) + "': " + why + " (examples: 90, 90s, 30m, 2h, 1h30m, 0)");
  };
  if (text.empty()) return bad("empty");
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') return bad("expected a number");
    std::uint64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const unsigned digit = static_cast<unsigned>(text[i] - '0');
      // n*10+digit fits in 64 bits exactly when n <= (MAX-digit)/10, so the test runs before the
      // multiply can wrap.
      if (n > (MAX - digit) / 10) return bad("too large");
      n = n * 10 + digit;
    }
    std::uint64_t unit = 1;
    if (i < text.size()) {
      switch (text[i]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return bad("unknown unit (use s, m, h or d)");
      }
      ++i;
    } else if (!first) {
      // A bare number is accepted only as the whole text: "90" is 90, but in "1h30" the 30 comes
      // after a unit and is rejected.
      return bad("a number after a unit needs its own unit");  // "1h30": 30 what?
    }
    first = false;
    // Checks the product and then the running sum before either is computed; "1h30m" gives 3600 +
    // 1800 = 5400.
    if (n > MAX / unit || n * unit > MAX - total) return bad("too large");
    total += n * unit;
  }
  return total;
}

std::string format_duration(std::int64_t seconds) {
  if (seconds < 0) return "no expiry";
  // For example, 3723 splits into d=0, h=1, m=2, s=3, which prints "1h 2m 3s"; zero prints "0s".
  const std::int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string out;
  if (d) out += std::to_string(d) + "d ";
  if (d || h) out += std::to_string(h) + "h ";
  if (d || h || m) out += std::to_string(m) + "m ";
  out += std::to_string(s) + "s";
  return out;
}

}  // namespace zelk::cli
