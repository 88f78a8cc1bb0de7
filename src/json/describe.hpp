// How JSON values show inside the reader's diagnostics: "integer `5`", "floating point `3600.0`",
// "string \"x\"", "map". Used by the reader and by the typed readers built on it. Pure.
#pragma once

#include <string>
#include <string_view>

#include "json/cursor.hpp"

namespace zelk::json {

// What stands in for request text in the safe form of a message (the audit record's).
inline constexpr std::string_view REDACTED = "[REDACTED]";

// How a value shows in "invalid type: {}" messages. `redact` replaces what the request sent (a string's text,
// a number's digits, a boolean) by [REDACTED], keeping the kind: "integer `[REDACTED]`", for records that must
// not hold request text.
std::string describe(const Content& value, bool redact = false);
std::string describe_number(const Number& n, bool redact = false);
std::string describe_string(std::string_view s, bool redact = false);
std::string describe_bool(bool b, bool redact = false);
// `text` between backticks, or [REDACTED] there: an unknown method or field name as a message quotes it.
std::string quote_name(std::string_view text, bool redact = false);

}  // namespace zelk::json
