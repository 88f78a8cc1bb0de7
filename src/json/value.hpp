// The generic JSON value, whose object members are ordered by name: parsed with the strict reader (cursor.hpp)
// and written compactly with the protocol's escaping (writer.hpp). Pure; no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/cursor.hpp"
#include "support/result.hpp"

namespace zelk::json {

struct Value;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;

struct Value {
  // null, boolean, unsigned, signed (negative only), double, string, array, object
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v;

  bool is_null() const { return v.index() == 0; }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const Object* as_object() const { return std::get_if<Object>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&v); }
};

// Parses exactly one JSON value (surrounding whitespace allowed). Duplicate object keys: the last wins.
Result<Value> parse(std::string_view text);

// A value the reader buffered (cursor.hpp), as a generic value: object members ordered by name, the last of
// duplicated members kept. Strings are moved out of `content`.
Value to_value(Content&& content);

// Compact form; object members in name order.
std::string dump(const Value& value);

// Shortest round-trip form of a double with at least one digit after the point ("3600.0", "1e300" style for
// large exponents), as diagnostics show floating point numbers.
std::string format_double(double v);

}  // namespace zelk::json
