/*
 * Builds the text by which a parsed value shows in diagnostics: its kind, then its value in
 * backticks (or debug-quoted for strings). With `redact` set, the value's text is replaced by
 * [REDACTED] but the kind is kept. describe dispatches on the Content kind to the others; null,
 * sequences and maps show only their kind.
 */
#include "json/describe.hpp"

#include "json/value.hpp"
#include "support/quote.hpp"

namespace zelk::json {

std::string quote_name(std::string_view text, bool redact) {
  std::string out = "`";
  // append returns the string, so push_back closes the backtick on the same expression.
  out.append(redact ? REDACTED : text).push_back('`');
  return out;
}

std::string describe_number(const Number& n, bool redact) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer " + quote_name(std::to_string(n.u), redact);
    case Number::Kind::I64: return "integer " + quote_name(std::to_string(n.i), redact);
    case Number::Kind::F64: return "floating point " + quote_name(format_double(n.f), redact);
  }
  return {};
}

std::string describe_bool(bool b, bool redact) { return "boolean " + quote_name(b ? "true" : "false", redact); }

// A string as a debug-quoted literal: "text" with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string describe_string(std::string_view s, bool redact) {
  // A redacted string keeps its double quotes rather than backticks, matching the unredacted form.
  return redact ? "string \"[REDACTED]\"" : "string " + debug_quoted(s);
}

std::string describe(const Content& value, bool redact) {
  switch (value.kind) {
    case Content::Kind::Null: return "null";
    case Content::Kind::Bool: return describe_bool(value.b, redact);
    case Content::Kind::Number: return describe_number(value.number, redact);
    case Content::Kind::String: return describe_string(value.str, redact);
    case Content::Kind::Seq: return "sequence";
    case Content::Kind::Map: return "map";
  }
  return {};
}

}  // namespace zelk::json
