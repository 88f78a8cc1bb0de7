// How values and texts show inside diagnostics: "integer `5`", "floating point `3600.0`", "string \"x\"", and
// debug-quoted text.
#include <cstdint>
#include <cstdio>
#include <string>

#include "json.hpp"
#include "json_reader.hpp"

namespace zelk::json::detail {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: return "floating point `" + format_double(n.f) + "`";
  }
  return {};
}

// A string as a debug-quoted literal: "text" with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string describe_string(std::string_view s, bool redact) {
  return redact ? "string \"[REDACTED]\"" : "string " + debug_quoted(s);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::uint32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, cp);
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

std::string describe(const Content& value, bool redact) {
  switch (value.kind) {
    case Content::Kind::Null: return "null";
    case Content::Kind::Bool: return value.b ? "boolean `true`" : "boolean `false`";
    case Content::Kind::Number: return describe_number(value.number);
    case Content::Kind::String: return describe_string(value.str, redact);
    case Content::Kind::Seq: return "sequence";
    case Content::Kind::Map: return "map";
  }
  return {};
}

}  // namespace zelk::json::detail
