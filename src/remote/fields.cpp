/*
 * Reads single typed values off the strict JSON cursor for the remote records. Each reader skips
 * whitespace, picks its path from the first character, and leaves any error in the cursor. Most
 * paths end in settle, which fixes the error's position at the value just read and turns the
 * cursor's failed state into the return value. Readers share one cursor: read_strings calls
 * read_string for each element, and a caller can chain reads and stop at the first false.
 */
#include "remote/fields.hpp"

#include <limits>

#include "json/describe.hpp"
#include "support/secrets.hpp"

namespace zelk::remote_fields {
namespace {

using json::Content;
using json::Cursor;

// The kind of a value without its content.
std::string kind_only(const Content& v) {
  // Names only the kind, never the content, so it can be shown for a mistyped token. A number
  // counts as floating point only when the cursor parsed it as F64.
  switch (v.kind) {
    case Content::Kind::Null: return "null";
    case Content::Kind::Bool: return "boolean";
    case Content::Kind::Number:
      return v.number.kind == json::Number::Kind::F64 ? "floating point" : "integer";
    case Content::Kind::String: return "string";
    case Content::Kind::Seq: return "sequence";
    case Content::Kind::Map: return "map";
  }
  return "value";
}

// Recurses into every element and map value, so a string nested in a sequence or map is
// overwritten too.
void wipe_content(Content& v) {
  wipe(v.str);
  for (auto& e : v.seq) wipe_content(e);
  for (auto& m : v.map) wipe_content(m.second);
}

}  // namespace

bool settle(Cursor& c) {
  c.fix();
  return !c.failed();
}

bool read_bool(Cursor& c, bool& out) {
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch == 't' || ch == 'f') {
    c.eat();
    out = ch == 't';
    c.parse_ident(ch == 't' ? "rue" : "alse");
  } else {
    c.peek_invalid_type("a boolean");
  }
  return settle(c);
}

bool read_string(Cursor& c, std::string& out) {
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch == '"') {
    c.eat();
    c.parse_string(out);
  } else {
    c.peek_invalid_type("a string");
  }
  return settle(c);
}

bool read_u32(Cursor& c, std::uint32_t& out) {
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch != '-' && (ch < '0' || ch > '9')) {
    c.peek_invalid_type("u32");
    return settle(c);
  }
  // The minus is eaten and passed on as the sign, so a signed number is read whole and gets its
  // value-based message below rather than an invalid type.
  if (ch == '-') c.eat();
  json::Number n;
  if (c.parse_number(ch != '-', n)) {
    const std::string d = json::describe_number(n);
    if (n.kind == json::Number::Kind::F64) {
      c.invalid_type(d, d, "u32");
    } else if (n.kind == json::Number::Kind::I64 || n.u > std::numeric_limits<std::uint32_t>::max()) {
      c.custom("invalid value: " + d + ", expected u32");
    } else {
      out = static_cast<std::uint32_t>(n.u);
    }
  }
  return settle(c);
}

bool read_strings(Cursor& c, std::vector<std::string>& out) {
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch != '[') {
    c.peek_invalid_type("a sequence");
    return settle(c);
  }
  if (!c.enter()) return false;
  c.eat();
  bool first = true;
  // Any result other than 1 ends the loop. A string that fails to read also stops it, and its
  // entry is still left in out.
  while (c.has_next_element(first) == 1) {
    out.emplace_back();
    if (!read_string(c, out.back())) break;
  }
  c.leave();
  c.end_seq();
  return settle(c);
}

bool read_token(Cursor& c, std::string& out, bool& present, bool null_allowed, bool client_sees_value) {
  present = false;
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch == '"') {
    c.eat();
    present = c.parse_string(out);
    return settle(c);
  }
  // A non-string is parsed whole so the cursor moves past it and its kind can be named. It is
  // wiped afterwards on every path, because an unquoted token such as 12345 is still the secret.
  Content other;
  if (c.parse_any(other)) {
    if (!(null_allowed && other.kind == Content::Kind::Null)) {
      const std::string safe = kind_only(other);
      c.invalid_type(client_sees_value ? json::describe(other) : safe, safe, "a string");
    }
  }
  wipe_content(other);
  return settle(c);
}

bool duplicate(Cursor& c, std::string_view name) { return c.custom("duplicate field `" + std::string(name) + "`"); }

bool missing(Cursor& c, std::string_view name) { return c.custom("missing field `" + std::string(name) + "`"); }

std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

}  // namespace zelk::remote_fields
