// The JSON reader: a byte cursor with strict syntax, positions and depth accounting, on which the generic
// parser (value.cpp) and the typed readers of other libraries (requests, envelopes) are built; and Content, a
// parsed value that keeps object members in document order (duplicates included). Diagnostics follow the wire contract: the message
// text, then " at line L column C" where C counts the bytes of line L read when the error was found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::json {

struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

struct Member;

struct Content {
  enum class Kind { Null, Bool, Number, String, Seq, Map } kind = Kind::Null;
  bool b = false;
  Number number;
  std::string str;
  std::vector<Content> seq;
  std::vector<Member> map;  // document order, duplicates kept
};

struct Member {
  std::string first;  // the key
  Content second;
};

struct ParseError {
  std::string message;       // what the client sees
  std::string safe_message;  // the same with quoted request text replaced by [REDACTED]
  bool positioned = false;
  std::size_t offset = 0;    // byte offset the position refers to
};

class Cursor {
 public:
  static constexpr int END = -1;
  static constexpr int MAX_DEPTH = 128;  // the outermost value counts as one level; the 128th is refused
  static constexpr const char* EOF_VALUE = "EOF while parsing a value";

  explicit Cursor(std::string_view text) : text_(text) {}

  // --- state
  bool failed() const { return err_.has_value(); }
  const std::optional<ParseError>& error() const { return err_; }
  std::size_t index() const { return index_; }
  // "message at line L column C"
  std::string render(const ParseError& e, bool safe) const;

  // --- errors (the first error sticks; later ones are ignored)
  bool syntax_error(const char* message);       // positioned at the cursor
  bool syntax_peek_error(const char* message);  // positioned at the byte being looked at
  bool custom(std::string message, std::string safe_message = {});  // unpositioned until fix()
  bool invalid_type(const std::string& unexpected, const std::string& safe_unexpected, std::string_view expected);
  void fix();  // gives an unpositioned error the current position

  // --- bytes
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : END; }
  void eat() { ++index_; }
  int skip_whitespace();  // skips ' ', '\t', '\n', '\r'; returns the next byte without consuming it

  // --- depth: enter() on '[' or '{' before eating it, leave() after the structure
  bool enter();
  void leave() { ++remaining_depth_; }

  // --- scalars (the opening quote / sign already eaten where noted)
  bool parse_string(std::string& out);                   // opening quote eaten
  bool parse_number(bool positive, Number& out);         // '-' eaten when !positive
  bool parse_ident(const char* rest);                    // first letter eaten
  // Consumes the value at the cursor and fails with "invalid type: <its description>, expected <expected>"
  // (or with the syntax error found while reading it).
  bool peek_invalid_type(std::string_view expected);

  // --- structure
  // Object member iteration: returns 1 when a key follows (cursor on its quote), 0 at '}', -1 on error.
  int has_next_key(bool& first);
  // Array element iteration: 1 when an element follows, 0 at ']', -1 on error.
  int has_next_element(bool& first);
  bool parse_key(std::string& out);  // cursor on the opening quote
  bool parse_colon();
  bool end_map();
  bool end_seq();
  bool end();  // only whitespace may follow

  // Any value into Content / skipped, with the same syntax and depth rules.
  bool parse_any(Content& out);
  bool ignore_value();

 private:
  bool set_error(ParseError e);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool parse_fraction_and_exponent(bool positive, std::size_t start, Number& out);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = MAX_DEPTH;
  std::optional<ParseError> err_;
};

// Reads the cursor's whole text as one struct: an object, its members read by `from_map()` (called after the '{'), or
// an array of its fields in order, read by `from_seq()` (after the '['); any other value fails with "invalid
// type: ..., expected <expecting>". Only whitespace may follow. Errors stay on the cursor, positioned.
template <class FromMap, class FromSeq>
void read_document(Cursor& c, std::string_view expecting, FromMap&& from_map, FromSeq&& from_seq) {
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) {
    c.syntax_peek_error(Cursor::EOF_VALUE);
  } else if (ch == '{' || ch == '[') {
    if (c.enter()) {
      c.eat();
      if (ch == '{') {
        from_map();
        c.leave();
        c.end_map();
      } else {
        from_seq();
        c.leave();
        c.end_seq();
      }
    }
  } else {
    c.peek_invalid_type(expecting);
  }
  c.fix();
  if (!c.failed()) c.end();
}

}  // namespace zelk::json
