/*
 * Reads and writes the dotenv dialect. Reader walks the text once, keeping a byte position and a
 * line counter: read skips blank and comment lines, read_key takes the name (dropping an `export`
 * prefix) and the '=', and read_value takes an unquoted, single-quoted or double-quoted value.
 * Each step records its message in error_ and returns false, and read turns that into the failure.
 * peek and take fold CRLF into one line feed, and only take moves the line counter forward.
 * dotenv_line writes one entry, choosing a quoting that parse_dotenv reads back to the same bytes.
 */
#include "cli/dotenv.hpp"

#include "support/secrets.hpp"
#include "support/utf8.hpp"

namespace zelk::cli {
namespace {

// Only space and tab; a line feed is never a blank.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<DotenvEntries> read() {
    DotenvEntries out;
    std::string key, value;
    while (!at_end()) {
      skip_blanks();
      if (at_end()) break;
      if (peek() == '\n' || peek() == '#') {
        skip_line();
        continue;
      }
      // Taken before the value is read, because a quoted value may span lines and move line_ on;
      // the UTF-8 error then names the line where the entry starts.
      const std::size_t entry_line = line_;
      if (!read_key(key) || !read_value(key, value)) return fail(error_);
      if (!valid_utf8(value)) {
        wipe(value);
        return fail("line " + std::to_string(entry_line) + ": the value of " + key + " is not valid UTF-8");
      }
      // A linear search for a repeated name; the old value is wiped before it is replaced. E.g.
      // A=1, B=2, A=3 gives [(A,3), (B,2)].
      auto it = out.begin();
      while (it != out.end() && it->first != key) ++it;
      if (it == out.end()) {
        out.emplace_back(key, std::move(value));
      } else {
        wipe(it->second);
        it->second = std::move(value);
      }
      value.clear();
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // CRLF reads as LF wherever it appears, inside quotes too.
  char peek() const {
    // A lone CR, one not followed by LF, comes back as itself and becomes part of a value.
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') return '\n';
    return text_[pos_];
  }
  char take() {
    const char c = peek();
    // Steps over both bytes of a CRLF.
    pos_ += (c == '\n' && text_[pos_] == '\r') ? 2 : 1;
    if (c == '\n') ++line_;
    return c;
  }
  // Uses ++pos_ instead of take, since blanks never end a line.
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  // Consumes through the line feed, or to the end of the text.
  void skip_line() {
    while (!at_end() && take() != '\n') {
    }
  }
  bool error(const std::string& message) {
    error_ = "line " + std::to_string(line_) + ": " + message;
    return false;
  }

  bool read_key(std::string& key) {
    key.clear();
    while (!at_end() && is_key_char(peek())) key.push_back(text_[pos_++]);
    // `export` followed by a blank is a prefix, and the recursion reads the real name: "export
    // FOO=1" gives FOO, while "export=1" is a key named export.
    if (key == "export" && !at_end() && is_blank(peek())) {
      skip_blanks();
      return read_key(key);
    }
    // Digits are key characters, so "1A" is collected and rejected here; a line starting outside
    // the set, such as "=x", leaves the key empty.
    if (key.empty() || !is_key_start(key[0])) {
      return error("expected a name (letters, digits, '_', '.', '-'; not starting with a digit)");
    }
    skip_blanks();
    // Blanks are allowed on both sides of '=': "A = b" gives A with value b.
    if (at_end() || peek() != '=') return error("expected '=' after " + key);
    ++pos_;
    skip_blanks();
    return true;
  }

  bool read_value(const std::string& key, std::string& value) {
    value.clear();
    // "KEY=" at the very end of the text gives an empty value.
    if (at_end()) return true;
    const char open = peek();
    if (open != '\'' && open != '"') {
      // Unquoted: to the end of the line; a '#' after a blank starts a comment; trailing blanks are dropped.
      while (!at_end() && peek() != '\n') {
        // A '#' counts as a comment only after a blank already in the value: "a#b" stays whole and
        // "a #b" gives "a". Blanks after '=' were skipped, so "KEY= #x" gives "#x".
        if (peek() == '#' && !value.empty() && is_blank(value.back())) break;
        // Raw bytes, a lone CR included; the loop stops at CRLF because peek reports it as '\n'.
        value.push_back(text_[pos_++]);
      }
      while (!value.empty() && is_blank(value.back())) value.pop_back();
      skip_line();
      return true;
    }
    // Saved so an unterminated quote is reported at the line where it opens, not at the end of the
    // file.
    const std::size_t start_line = line_;
    ++pos_;
    for (;;) {
      if (at_end()) {
        line_ = start_line;
        return error(std::string("the value of ") + key + " has no closing " + (open == '"' ? "\"" : "'"));
      }
      // take, so line feeds inside quotes still count lines and CRLF inside a value becomes LF.
      const char c = take();
      if (c == open) break;
      // Escapes apply only inside double quotes; single-quoted text is literal.
      if (c == '\\' && open == '"' && !at_end()) {
        const char e = peek();
        switch (e) {
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          case '"': case '\\': case '$': value.push_back(e); break;
          // An unknown escape keeps its backslash, and the next byte is read on the following
          // pass: "\q" stays "\q".
          default: value.push_back('\\'); continue;  // kept as written; the next byte is read normally
        }
        ++pos_;
        continue;
      }
      value.push_back(c);
    }
    skip_blanks();
    // After the closing quote only blanks, a comment or the line end may follow, so "A='x' y" is
    // an error.
    if (!at_end() && peek() != '\n' && peek() != '#') {
      wipe(value);
      return error("unexpected text after the closing quote of " + key);
    }
    skip_line();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::string error_;
};

}  // namespace

Result<DotenvEntries> parse_dotenv(std::string_view text) { return Reader(text).read(); }

bool is_dotenv_key(std::string_view name) {
  if (name.empty() || !is_key_start(name[0])) return false;
  for (char c : name) {
    if (!is_key_char(c)) return false;
  }
  return true;
}

std::string dotenv_line(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '=';
  // Single-quoted text has no escapes, and a CR written raw before a line feed would be folded by
  // peek, so either byte forces double quotes.
  if (value.find_first_of("'\r") == std::string_view::npos) {
    out += '\'';
    out += value;
    out += '\'';
  } else {
    out += '"';
    // Line feeds are escaped so each entry stays on one line; tabs go out raw. E.g. it's $5
    // becomes KEY="it's \$5".
    for (char c : value) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': case '\\': case '$': out += '\\'; out += c; break;
        default: out += c;
      }
    }
    out += '"';
  }
  out += '\n';
  return out;
}

}  // namespace zelk::cli
