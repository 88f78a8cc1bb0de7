#include "json/describe.hpp"

#include "json/value.hpp"
#include "support/quote.hpp"

namespace zelk::json {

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

}  // namespace zelk::json
