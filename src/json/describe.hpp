// How JSON values show inside the reader's diagnostics: "integer `5`", "floating point `3600.0`",
// "string \"x\"", "map". Used by the reader and by the typed readers built on it. Pure.
#pragma once

#include <string>
#include <string_view>

#include "json/cursor.hpp"

namespace zelk::json {

// How a value shows in "invalid type: {}" messages. `redact` replaces the text of a string by [REDACTED] (for
// records that must not hold request text).
std::string describe(const Content& value, bool redact = false);
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s, bool redact = false);

}  // namespace zelk::json
