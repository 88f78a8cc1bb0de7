/*
 * A JSON reader over text_ that walks index_ forward one value at a time and stops at the first
 * failure. Only the first error is kept; it carries a full message and a safe_message, and the
 * safe one is meant for places where the text may hold a secret. Syntax errors are placed at a
 * byte offset when they are raised. Custom errors get their offset only when fix() stamps the
 * current index, and render() turns the offset into a line and column. Objects and lists are read
 * through has_next_key/has_next_element and end_map/end_seq: parse_any builds a Content tree by
 * recursion, while ignore_value skips a value without recursing, and both spend the same
 * remaining_depth_ budget through enter().
 */
#include "json/cursor.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "json/describe.hpp"
#include "json/value.hpp"
#include "support/secrets.hpp"
#include "support/utf8.hpp"

namespace zelk::json {
namespace {

constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Cursor::render(const ParseError& e, bool safe) const {
  std::size_t line = 1, column = 0;
  const std::size_t end = std::min(e.offset, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return (safe ? e.safe_message : e.message) + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

// The first error wins, and later ones raised while callers unwind are dropped. It always returns
// false, so callers can write `return syntax_error(...)`.
bool Cursor::set_error(ParseError e) {
  if (!err_) err_ = std::move(e);
  return false;
}

bool Cursor::syntax_error(const char* message) {
  return set_error(ParseError{message, message, true, index_});
}

// Points one byte past index_, clamped to the text length, so render() lands on the peeked byte
// that was never consumed rather than on the byte before it.
bool Cursor::syntax_peek_error(const char* message) {
  return set_error(ParseError{message, message, true, std::min(index_ + 1, text_.size())});
}

// Custom errors start unpositioned (offset 0) and get their place from fix(). An empty
// safe_message falls back to the full message, so both strings are always set.
bool Cursor::custom(std::string message, std::string safe_message) {
  if (safe_message.empty()) safe_message = message;
  return set_error(ParseError{std::move(message), std::move(safe_message), false, 0});
}

// `unexpected` may quote the offending value itself; `safe_unexpected` is the masked description,
// and only that one reaches safe_message.
bool Cursor::invalid_type(const std::string& unexpected, const std::string& safe_unexpected,
                          std::string_view expected) {
  return custom("invalid type: " + unexpected + ", expected " + std::string(expected),
                "invalid type: " + safe_unexpected + ", expected " + std::string(expected));
}

// Positions an error only once, at the index where fix() is first called after the error was
// raised.
void Cursor::fix() {
  if (err_ && !err_->positioned) {
    err_->positioned = true;
    err_->offset = index_;
  }
}

// Only the four JSON whitespace bytes are skipped. The return value is peek() at the first byte
// that is not whitespace.
int Cursor::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

// Pre-decrement: if the counter starts at 3, the first two nested opens pass and the third fails,
// counting only decrements made here.
bool Cursor::enter() {
  if (--remaining_depth_ == 0) return syntax_peek_error("recursion limit exceeded");
  return true;
}

// Needs four bytes left, otherwise it moves to the end of the text and reports EOF there. All four
// digits are consumed before an invalid one is reported, so the error sits after them. For
// example, "00e9" gives 0xE9.
bool Cursor::decode_hex_escape(std::uint16_t& out) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return syntax_error(EOF_STRING);
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[index_ + k]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) return syntax_error(INVALID_ESCAPE);
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool Cursor::parse_unicode_escape(std::string& out) {
  std::uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax_error("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return true;
  }
  for (const char expected : {'\\', 'u'}) {
    if (peek() == END) return syntax_error(EOF_STRING);
    const bool match = peek() == expected;
    eat();
    if (!match) return syntax_error("unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_error("lone leading surrogate in hex escape");
  append_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Entered with index_ just past the backslash, which is consumed here together with the escape
// letter.
bool Cursor::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return syntax_error(EOF_STRING);
  const char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parse_unicode_escape(out);
    default: return syntax_error(INVALID_ESCAPE);
  }
}

// Expects index_ just past the opening quote and leaves it just past the closing one. Plain runs
// are found with a tight scan and appended in bulk when a quote, backslash or control byte stops
// the scan. `run` restarts after each escape, so escaped text is never copied twice.
bool Cursor::parse_string(std::string& out) {
  out.clear();
  const std::size_t begin = index_;
  std::size_t run = index_;
  bool escaped = false;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return syntax_error(EOF_STRING);
    const char c = text_[index_];
    out.append(text_.data() + run, index_ - run);
    ++index_;
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (!parse_escape(out)) return false;
      run = index_;
      continue;
    }
    return syntax_error("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // Escapes always produce valid UTF-8; only raw bytes need checking.
  if (!valid_utf8(escaped ? std::string_view(out) : text_.substr(begin, index_ - 1 - begin))) {
    return syntax_error("invalid unicode code point");
  }
  return true;
}

// `rest` is the tail of the literal; the caller has already consumed its first letter.
bool Cursor::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (index_ >= text_.size()) return syntax_error(EOF_VALUE);
    const char c = text_[index_++];
    if (c != *p) return syntax_error("expected ident");
  }
  return true;
}

// A negative number arrives with its '-' already eaten, so `start` steps back one byte to keep the
// sign in the literal that strtod parses. "01" is refused at the second digit. "-0" becomes the
// double -0.0 so the sign survives. The overflow check turns a 21-digit integer, or
// 18446744073709551616, into a double instead of wrapping.
bool Cursor::parse_number(bool positive, Number& out) {
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return syntax_error(EOF_VALUE);
  const char first = text_[index_++];
  if (first == '0') {
    if (is_digit(peek())) return syntax_peek_error(INVALID_NUMBER);
    if (peek() == '.' || peek() == 'e' || peek() == 'E') return parse_fraction_and_exponent(positive, start, out);
    if (positive) {
      out = Number{Number::Kind::U64, 0, 0, 0};
    } else {
      out = Number{Number::Kind::F64, 0, 0, -0.0};
    }
    return true;
  }
  if (!is_digit(first)) return syntax_error(INVALID_NUMBER);
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  while (is_digit(peek())) {
    const auto digit = static_cast<std::uint64_t>(peek() - '0');
    if (significand > (UINT64_MAX - digit) / 10) {  // too large for u64: read it as a double
      while (is_digit(peek())) eat();
      return parse_fraction_and_exponent(positive, start, out);
    }
    significand = significand * 10 + digit;
    eat();
  }
  if (peek() == '.' || peek() == 'e' || peek() == 'E') return parse_fraction_and_exponent(positive, start, out);
  if (positive) {
    out = Number{Number::Kind::U64, significand, 0, 0};
    return true;
  }
  // Up to 9223372036854775808 the negated value is a negative int64, for example INT64_MIN. One
  // more, 9223372036854775809, wraps to a non-negative value, so it goes to the double branch
  // instead.
  const auto neg = static_cast<std::int64_t>(0 - significand);
  if (significand == 0 || neg >= 0) {
    out = Number{Number::Kind::F64, 0, 0, -static_cast<double>(significand)};
  } else {
    out = Number{Number::Kind::I64, 0, neg, 0};
  }
  return true;
}

// Only checks the grammar of the fraction and exponent, which each need at least one digit. The
// whole literal, sign included, then goes to strtod. An infinite result such as 1e400 is refused,
// while an underflow to zero is accepted.
bool Cursor::parse_fraction_and_exponent(bool, std::size_t start, Number& out) {
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return peek() == END ? syntax_peek_error(EOF_VALUE) : syntax_peek_error(INVALID_NUMBER);
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (index_ >= text_.size()) return syntax_error(EOF_VALUE);
    const bool digit = is_digit(peek());
    eat();
    if (!digit) return syntax_error(INVALID_NUMBER);
    while (is_digit(peek())) eat();
  }
  const std::string literal(text_.substr(start, index_ - start));
  errno = 0;
  const double value = std::strtod(literal.c_str(), nullptr);
  if (std::isinf(value)) return syntax_error("number out of range");
  out = Number{Number::Kind::F64, 0, 0, value};
  return true;
}

// Called when a caller expects one type and sees another. Scalars are read completely so the
// message can describe them. Brackets are reported without being consumed. A malformed value
// reports its syntax error instead.
bool Cursor::peek_invalid_type(std::string_view expected) {
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      return invalid_type("null", "null", expected);
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      return invalid_type("boolean `true`", describe_bool(true, true), expected);
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      return invalid_type("boolean `false`", describe_bool(false, true), expected);
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      const bool result = invalid_type(describe_string(s), describe_string(s, true), expected);
      wipe(s);  // a secret sent in the wrong shape
      return result;
    }
    case '[': return invalid_type("sequence", "sequence", expected);
    case '{': return invalid_type("map", "map", expected);
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    const bool positive = c != '-';
    if (!positive) eat();
    Number n;
    if (!parse_number(positive, n)) return false;
    return invalid_type(describe_number(n), describe_number(n, true), expected);
  }
  return syntax_peek_error("expected value");
}

// Returns 1 with index_ on a key's unconsumed quote, 0 on an unconsumed '}', and -1 after
// recording an error. A comma is accepted only after the first key. For example, "{,": the first
// call clears `first` and then fails with "key must be a string".
int Cursor::has_next_key(bool& first) {
  int c = skip_whitespace();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c == END) {
    syntax_peek_error(EOF_OBJECT);
    return -1;
  } else if (first) {
    first = false;
  } else {
    syntax_peek_error("expected `,` or `}`");
    return -1;
  }
  if (c == '"') return 1;
  if (c == '}') {
    syntax_peek_error(TRAILING_COMMA);
  } else if (c == END) {
    syntax_peek_error(EOF_VALUE);
  } else {
    syntax_peek_error("key must be a string");
  }
  return -1;
}

// Works like has_next_key for lists, but any byte other than ']' or the end of the text counts as
// the start of a value; parse_any judges it.
int Cursor::has_next_element(bool& first) {
  int c = skip_whitespace();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c == END) {
    syntax_peek_error(EOF_LIST);
    return -1;
  } else if (first) {
    first = false;
  } else {
    syntax_peek_error("expected `,` or `]`");
    return -1;
  }
  if (c == ']') {
    syntax_peek_error(TRAILING_COMMA);
    return -1;
  }
  if (c == END) {
    syntax_peek_error(EOF_VALUE);
    return -1;
  }
  return 1;
}

// Consumes the opening quote that has_next_key left in place.
bool Cursor::parse_key(std::string& out) {
  eat();
  return parse_string(out);
}

bool Cursor::parse_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return syntax_peek_error(c == END ? EOF_OBJECT : "expected `:`");
}

bool Cursor::end_map() {
  const int c = skip_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  // After has_next_key returns 0 the next byte is '}', so these branches are reached only by
  // callers that end a map on their own.
  if (c == ',') return syntax_peek_error(TRAILING_COMMA);
  return syntax_peek_error(c == END ? EOF_OBJECT : TRAILING_CHARACTERS);
}

bool Cursor::end_seq() {
  const int c = skip_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  // Looks past the comma to tell "[1,]" (a trailing comma) from other trailing input.
  if (c == ',') {
    eat();
    return syntax_peek_error(skip_whitespace() == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS);
  }
  return syntax_peek_error(c == END ? EOF_LIST : TRAILING_CHARACTERS);
}

bool Cursor::end() {
  if (skip_whitespace() != END) return syntax_peek_error(TRAILING_CHARACTERS);
  return true;
}

// The kind is set before its content is read, so after a failure `out` may hold a partly filled
// value. A container calls leave() only after all its children parsed, then checks for the closing
// bracket.
bool Cursor::parse_any(Content& out) {
  const int c = skip_whitespace();
  switch (c) {
    case END: return syntax_peek_error(EOF_VALUE);
    case 'n': eat(); out.kind = Content::Kind::Null; return parse_ident("ull");
    case 't': eat(); out.kind = Content::Kind::Bool; out.b = true; return parse_ident("rue");
    case 'f': eat(); out.kind = Content::Kind::Bool; out.b = false; return parse_ident("alse");
    case '"': eat(); out.kind = Content::Kind::String; return parse_string(out.str);
    case '[': {
      if (!enter()) return false;
      eat();
      out.kind = Content::Kind::Seq;
      bool first = true;
      int more;
      while ((more = has_next_element(first)) == 1) {
        out.seq.emplace_back();
        if (!parse_any(out.seq.back())) return false;
      }
      if (more < 0) return false;
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out.kind = Content::Kind::Map;
      bool first = true;
      int more;
      while ((more = has_next_key(first)) == 1) {
        out.map.emplace_back();
        if (!parse_key(out.map.back().first) || !parse_colon() || !parse_any(out.map.back().second)) return false;
      }
      if (more < 0) return false;
      leave();
      return end_map();
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    const bool positive = c != '-';
    if (!positive) eat();
    out.kind = Content::Kind::Number;
    return parse_number(positive, out.number);
  }
  return syntax_peek_error("expected value");
}

// Skips one value without building it. Iterative over an explicit stack of open brackets; the depth limit
// applies as for parsed values.
bool Cursor::ignore_value() {
  // Holds '[' or '{' for each container still open, and stands in for the call stack so deep input
  // cannot exhaust it.
  std::string stack;  // open brackets, innermost last
  for (;;) {
    int c = skip_whitespace();
    bool opened = false;
    switch (c) {
      case END: return syntax_peek_error(EOF_VALUE);
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '"': {
        eat();
        std::string ignored;
        if (!parse_string(ignored)) return false;
        break;
      }
      case '[':
      case '{':
        if (!enter()) return false;
        eat();
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return syntax_peek_error("expected value");
        if (c == '-') eat();
        Number n;
        if (!parse_number(c != '-', n)) return false;
        break;
      }
    }
    // After a value (or an opening bracket): close finished containers, find the next value.
    bool accept_comma = !opened;
    for (;;) {
      if (stack.empty()) return true;
      const char frame = stack.back();
      c = skip_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        leave();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c == END) return syntax_peek_error(frame == '[' ? EOF_LIST : EOF_OBJECT);
      if (accept_comma) return syntax_peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      // Reached only straight after an opening bracket with a byte that neither closes it nor ends
      // the text: that byte starts the first member.
      break;
    }
    // Inside an object, each member's key and colon are consumed here, so the next loop turn reads
    // only the value.
    if (stack.back() == '{') {
      c = skip_whitespace();
      if (c != '"') return syntax_peek_error(c == END ? EOF_OBJECT : "key must be a string");
      std::string key;
      if (!parse_key(key) || !parse_colon()) return false;
    }
  }
}

}  // namespace zelk::json
