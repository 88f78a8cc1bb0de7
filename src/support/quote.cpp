/*
 * Renders text for diagnostics by decoding it one code point at a time with decode_utf8, then
 * either escaping that code point or copying its original bytes, so printable non-ASCII text stays
 * unchanged.
 */
#include "support/quote.hpp"

#include <cstdint>
#include <cstdio>

#include "support/utf8.hpp"

namespace zelk {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::uint32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {  // not reachable for text that passed the reader; kept byte-exact if it happens
      cp = 0xFFFD, n = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace zelk
