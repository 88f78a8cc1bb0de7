/*
 * Reads one request line into the Request variant, with every diagnostic recorded in a
 * json::Cursor that returns false once it has failed. parse_request accepts an object with
 * "method" and "params" in either order, or a two-element array [method, params]. The method name
 * gives an index into METHODS, which must follow Request's alternative order. read_params
 * dispatches on that index: members-less alternatives go through read_unit, the rest through
 * read_struct guided by a Schema that gives member names, optional flags and a read by position.
 * Each reader has a Stream form that consumes text at the cursor and a Buffered form for params
 * buffered as Content because they came before the method.
 */
#include "protocol/protocol.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <type_traits>
#include <utility>

#include "json/value.hpp"
#include "json/cursor.hpp"
#include "json/describe.hpp"

namespace zelk {
namespace {

using json::Content;
using json::Cursor;

// Indexed by the alternative's position in Request.
constexpr std::array<std::string_view, std::variant_size_v<Request>> METHODS = {
    "store", "clear", "status", "list", "run", "reveal", "reveal_confirm", "reveal_all", "reveal_all_confirm",
    "add_secrets", "unlock", "check_hello", "extend", "backup_key", "migrate"};
// Names used in "struct variant Request::…" and "unit variant Request::…" messages, in the same
// order as METHODS.
constexpr std::array<std::string_view, std::variant_size_v<Request>> VARIANTS = {
    "Store", "Clear", "Status", "List", "Run", "Reveal", "RevealConfirm", "RevealAll", "RevealAllConfirm",
    "AddSecrets", "Unlock", "CheckHello", "Extend", "BackupKey", "Migrate"};
// Both arrays are sized to the variant, so an initializer list one name short leaves an empty
// string_view, which these assertions reject at compile time.
static_assert(std::ranges::none_of(METHODS, [](std::string_view name) { return name.empty(); }));
static_assert(std::ranges::none_of(VARIANTS, [](std::string_view name) { return name.empty(); }));

// The value a field reads from: either the text at the cursor (errors are positioned where the reader stands
// when the value is done) or a value buffered earlier (errors are positioned by the enclosing object).
struct Stream {
  Cursor& c;
};
// `c` only records errors here; the value comes from `v`.
struct Buffered {
  Cursor& c;
  const Content& v;
};

constexpr const char* EOF_VALUE = Cursor::EOF_VALUE;

// Done with one stream value: an error raised while reading it is positioned here.
bool settle(Cursor& c) {
  c.fix();
  return !c.failed();
}

// The second description, as with quote_name(name, true) in read_method, is the form given to the
// audit message.
bool invalid_buffered(Buffered s, std::string_view expected) {
  return s.c.invalid_type(json::describe(s.v), json::describe(s.v, true), expected);
}

// --- strings

bool read_string(Stream s, std::string& out) {
  // Any character other than a quote is reported as the wrong type from the peeked character.
  // settle then positions whatever error parse_string or this raised.
  const int ch = s.c.skip_whitespace();
  if (ch == Cursor::END) return s.c.syntax_peek_error(EOF_VALUE);
  if (ch == '"') {
    s.c.eat();
    s.c.parse_string(out);
  } else {
    s.c.peek_invalid_type("a string");
  }
  return settle(s.c);
}

bool read_string(Buffered s, std::string& out) {
  if (s.v.kind != Content::Kind::String) return invalid_buffered(s, "a string");
  out = s.v.str;
  return true;
}

// --- u64

bool number_to_u64(Cursor& c, const json::Number& n, std::uint64_t& out) {
  using K = json::Number::Kind;
  // Unsigned passes as is. A negative integer gets an "invalid value" message; any other number
  // kind gets an invalid-type message.
  if (n.kind == K::U64) {
    out = n.u;
    return true;
  }
  const std::string d = json::describe_number(n);
  const std::string safe = json::describe_number(n, true);
  if (n.kind == K::I64) {
    return c.custom("invalid value: " + d + ", expected u64", "invalid value: " + safe + ", expected u64");
  }
  return c.invalid_type(d, safe, "u64");
}

bool read_u64(Stream s, std::uint64_t& out) {
  const int ch = s.c.skip_whitespace();
  if (ch == Cursor::END) return s.c.syntax_peek_error(EOF_VALUE);
  if (ch == '-' || (ch >= '0' && ch <= '9')) {
    // The sign is consumed here and its absence passed as parse_number's first argument.
    if (ch == '-') s.c.eat();
    json::Number n;
    // Conversion runs only on a parsed number; a parse error is left for settle.
    if (s.c.parse_number(ch != '-', n)) number_to_u64(s.c, n, out);
  } else {
    s.c.peek_invalid_type("u64");
  }
  return settle(s.c);
}

bool read_u64(Buffered s, std::uint64_t& out) {
  if (s.v.kind != Content::Kind::Number) return invalid_buffered(s, "u64");
  return number_to_u64(s.c, s.v.number, out);
}

// --- optional values: null (or absent) is "none"

bool is_null(Stream s) {
  // Only the first character is checked. parse_ident then verifies "ull", so "nul" returns true
  // with the cursor failed, and read_optional reports that.
  if (s.c.skip_whitespace() != 'n') return false;
  s.c.eat();
  s.c.parse_ident("ull");
  return true;
}
bool is_null(Buffered s) { return s.v.kind == Content::Kind::Null; }

template <class Src, class T, class F>
bool read_optional(Src s, std::optional<T>& out, F read) {
  if (is_null(s)) return !s.c.failed();
  // Read into a local so `out` is unchanged when the read fails.
  T value{};
  if (!read(s, value)) return false;
  out = std::move(value);
  return true;
}

// --- sequences of strings

bool read_strings(Stream s, std::vector<std::string>& out) {
  Cursor& c = s.c;
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch != '[') {
    c.peek_invalid_type("a sequence");
    return settle(c);
  }
  if (!c.enter()) return false;
  c.eat();
  bool first = true;
  int more;
  // has_next_element gives 1 for another element, 0 at the closing bracket and a negative value on
  // error. The loop stops on either of the last two, and settle reports the error.
  while ((more = c.has_next_element(first)) == 1) {
    out.emplace_back();
    // After a failed read the partial element stays in `out`. Breaking rather than returning still
    // runs leave() and end_seq().
    if (!read_string(s, out.back())) break;
  }
  c.leave();
  c.end_seq();
  return settle(c);
}

bool read_strings(Buffered s, std::vector<std::string>& out) {
  if (s.v.kind != Content::Kind::Seq) return invalid_buffered(s, "a sequence");
  for (const auto& e : s.v.seq) {
    out.emplace_back();
    if (!read_string(Buffered{s.c, e}, out.back())) return false;
  }
  return true;
}

// --- the secrets map: a name given twice keeps its last value (set() wipes the earlier one)

bool read_secret_map(Stream s, SecretMap& out) {
  Cursor& c = s.c;
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch != '{') {
    c.peek_invalid_type("a map");
    return settle(c);
  }
  if (!c.enter()) return false;
  c.eat();
  bool first = true;
  std::string name, value;
  while (c.has_next_key(first) == 1) {
    if (!c.parse_key(name) || !c.parse_colon() || !read_string(s, value)) break;
    out.set(std::move(name), take(value));
  }
  // When the loop stops early, `value` may still hold text read from the request.
  wipe(value);
  c.leave();
  c.end_map();
  return settle(c);
}

bool read_secret_map(Buffered s, SecretMap& out) {
  if (s.v.kind != Content::Kind::Map) return invalid_buffered(s, "a map");
  for (const auto& [name, value] : s.v.map) {
    // Every value must be a string; the error describes the offending value, not the map.
    if (value.kind != Content::Kind::String) return invalid_buffered(Buffered{s.c, value}, "a string");
    out.set(name, value.str);
  }
  return true;
}

// --- members of each method's params

template <class T>
struct Schema;

template <>
struct Schema<request::Store> {
  // Order matters: the array form reads members by these positions. A schema may have at most
  // three fields, since `seen` is a std::bitset<3>.
  static constexpr std::array<std::string_view, 3> fields{"token", "secrets", "ttl"};
  // Read by check_required; an optional member may be absent or null.
  static constexpr std::array<bool, 3> optional{false, false, false};
  template <class Src>
  static bool read(Src s, request::Store& v, std::size_t i) {
    if (i == 0) return read_string(s, v.token);
    if (i == 1) return read_secret_map(s, v.secrets);
    // Index 2, the last field.
    return read_u64(s, v.ttl);
  }
};
template <>
struct Schema<request::Run> {
  static constexpr std::array<std::string_view, 3> fields{"command", "working_dir", "scope"};
  static constexpr std::array<bool, 3> optional{false, true, true};
  template <class Src>
  static bool read(Src s, request::Run& v, std::size_t i) {
    if (i == 0) return read_string(s, v.command);
    // The lambda takes the same source type, so Stream and Buffered each read through their own
    // overloads.
    if (i == 1) return read_optional(s, v.working_dir, [](Src s2, std::string& o) { return read_string(s2, o); });
    return read_optional(s, v.scope, [](Src s2, std::vector<std::string>& o) { return read_strings(s2, o); });
  }
};
template <>
struct Schema<request::Reveal> {
  static constexpr std::array<std::string_view, 1> fields{"name"};
  static constexpr std::array<bool, 1> optional{false};
  template <class Src>
  static bool read(Src s, request::Reveal& v, std::size_t) {
    return read_string(s, v.name);
  }
};
// Shared by both confirm methods, whose requests both carry challenge and code.
struct ConfirmSchema {
  static constexpr std::array<std::string_view, 2> fields{"challenge", "code"};
  static constexpr std::array<bool, 2> optional{false, false};
  template <class Src, class T>
  static bool read(Src s, T& v, std::size_t i) {
    return read_string(s, i == 0 ? v.challenge : v.code);
  }
};
template <>
struct Schema<request::RevealConfirm> : ConfirmSchema {};
template <>
struct Schema<request::RevealAllConfirm> : ConfirmSchema {};
template <>
struct Schema<request::AddSecrets> {
  static constexpr std::array<std::string_view, 1> fields{"secrets"};
  static constexpr std::array<bool, 1> optional{false};
  template <class Src>
  static bool read(Src s, request::AddSecrets& v, std::size_t) {
    return read_secret_map(s, v.secrets);
  }
};
// Shared by unlock and extend. The single member may be absent or null, but has_members still
// makes params itself required for them.
struct TtlSchema {
  static constexpr std::array<std::string_view, 1> fields{"ttl"};
  static constexpr std::array<bool, 1> optional{true};
  template <class Src, class T>
  static bool read(Src s, T& v, std::size_t) {
    return read_optional(s, v.ttl, [](Src s2, std::uint64_t& o) { return read_u64(s2, o); });
  }
};
template <>
struct Schema<request::Unlock> : TtlSchema {};
template <>
struct Schema<request::Extend> : TtlSchema {};
template <>
struct Schema<request::Migrate> {
  static constexpr std::array<std::string_view, 1> fields{"old_key"};
  static constexpr std::array<bool, 1> optional{false};
  template <class Src>
  static bool read(Src s, request::Migrate& v, std::size_t) {
    return read_string(s, v.old_key);
  }
};

std::string struct_expecting(std::size_t index) { return "struct variant Request::" + std::string(VARIANTS[index]); }

template <class T>
int field_index(std::string_view key) {
  const auto& f = Schema<T>::fields;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == key) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
bool check_required(Cursor& c, const std::bitset<3>& seen) {
  for (std::size_t i = 0; i < Schema<T>::fields.size(); ++i) {
    if (!seen[i] && !Schema<T>::optional[i]) {
      return c.custom("missing field `" + std::string(Schema<T>::fields[i]) + "`");
    }
  }
  return true;
}

bool duplicate(Cursor& c, std::string_view name) { return c.custom("duplicate field `" + std::string(name) + "`"); }

std::string invalid_length(std::size_t n, const std::string& expected) {
  return "invalid length " + std::to_string(n) + ", expected " + expected;
}

// Params given as an object, read from the text.
template <class T>
bool struct_from_map(Stream s, T& out) {
  Cursor& c = s.c;
  std::bitset<3> seen;
  bool first = true;
  std::string key;
  int more;
  // The key is checked for a repeat before its colon is read, so a duplicate is reported at the
  // key. Unknown members have their values skipped.
  while ((more = c.has_next_key(first)) == 1) {
    if (!c.parse_key(key)) return false;
    const int i = field_index<T>(key);
    if (i >= 0 && seen[i]) return duplicate(c, key);
    if (!c.parse_colon()) return false;
    if (i < 0) {
      if (!c.ignore_value()) return false;
      continue;
    }
    if (!Schema<T>::read(s, out, static_cast<std::size_t>(i))) return false;
    seen.set(static_cast<std::size_t>(i));
  }
  // `more` is 0 only when the object closed normally; a negative value means the cursor already
  // failed.
  return more == 0 && check_required<T>(c, seen);
}

// Params given as an array of every member's value in order, read from the text.
template <class T>
bool struct_from_seq(Stream s, T& out, std::size_t index) {
  Cursor& c = s.c;
  bool first = true;
  const std::size_t n = Schema<T>::fields.size();
  // Every member is expected in schema order, optional ones included. Run sent as ["ls"] stops at
  // i = 1 with "invalid length 1, expected struct variant Request::Run with 3 elements".
  for (std::size_t i = 0; i < n; ++i) {
    const int more = c.has_next_element(first);
    if (more < 0) return false;
    if (more == 0) {
      return c.custom(invalid_length(i, struct_expecting(index) + " with " + std::to_string(n) + " elements"));
    }
    if (!Schema<T>::read(s, out, i)) return false;
  }
  return true;
}

template <class T>
bool read_struct(Stream s, T& out, std::size_t index) {
  Cursor& c = s.c;
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  // The results of struct_from_map and struct_from_seq are not used. Their errors sit in the
  // cursor and come back through settle after the bracket is closed.
  if (ch == '{' || ch == '[') {
    if (!c.enter()) return false;
    c.eat();
    if (ch == '{') {
      struct_from_map(s, out);
      c.leave();
      c.end_map();
    } else {
      struct_from_seq(s, out, index);
      c.leave();
      c.end_seq();
    }
  } else {
    c.peek_invalid_type(struct_expecting(index));
  }
  return settle(c);
}

template <class T>
bool read_struct(Buffered s, T& out, std::size_t index) {
  Cursor& c = s.c;
  // Unknown keys are skipped. A key repeated in the buffered map is reported as a duplicate.
  if (s.v.kind == Content::Kind::Map) {
    std::bitset<3> seen;
    for (const auto& [key, value] : s.v.map) {
      const int i = field_index<T>(key);
      if (i < 0) continue;
      if (seen[i]) return duplicate(c, key);
      if (!Schema<T>::read(Buffered{c, value}, out, static_cast<std::size_t>(i))) return false;
      seen.set(static_cast<std::size_t>(i));
    }
    return check_required<T>(c, seen);
  }
  if (s.v.kind == Content::Kind::Seq) {
    const std::size_t n = Schema<T>::fields.size();
    const auto& items = s.v.seq;
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= items.size()) {
        return c.custom(invalid_length(i, struct_expecting(index) + " with " + std::to_string(n) + " elements"));
      }
      if (!Schema<T>::read(Buffered{c, items[i]}, out, i)) return false;
    }
    // Extra elements are refused after all members are read. For example, Reveal sent as ["a","b"]
    // gives "invalid length 2, expected 1 element in sequence".
    if (items.size() > n) {
      return c.custom(invalid_length(items.size(), std::to_string(n) + (n == 1 ? " element" : " elements") +
                                                       " in sequence"));
    }
    return true;
  }
  return invalid_buffered(s, struct_expecting(index));
}

// --- params of a method without members: only null (or nothing) is accepted

std::string unit_expecting(std::size_t index) { return "unit variant Request::" + std::string(VARIANTS[index]); }

// Null is the only accepted value. An array or object is entered so the error can name it as
// "sequence" or "map", then closed.
bool read_unit(Stream s, std::size_t index) {
  Cursor& c = s.c;
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch == 'n') {
    c.eat();
    c.parse_ident("ull");
  } else if (ch == '[' || ch == '{') {
    if (!c.enter()) return false;
    c.eat();
    const char* what = ch == '[' ? "sequence" : "map";
    c.invalid_type(what, what, unit_expecting(index));
    c.leave();
    if (ch == '[') {
      c.end_seq();
    } else {
      c.end_map();
    }
  } else {
    c.peek_invalid_type(unit_expecting(index));
  }
  return settle(c);
}

bool read_unit(Buffered s, std::size_t index) {
  // When params is absent, request_from_map passes a default Content, which must read as null here
  // for methods without members to succeed.
  if (s.v.kind == Content::Kind::Null) return true;
  return invalid_buffered(s, unit_expecting(index));
}

template <class Src, std::size_t I>
bool read_alternative(Src s, Request& out) {
  using T = std::variant_alternative_t<I, Request>;
  // Built locally and emplaced only on success, so `out` keeps its earlier alternative on failure.
  T value{};
  if constexpr (std::is_empty_v<T>) {
    if (!read_unit(s, I)) return false;
  } else {
    if (!read_struct(s, value, I)) return false;
  }
  out.template emplace<I>(std::move(value));
  return true;
}

template <class Src>
bool read_params(Src s, std::size_t index, Request& out) {
  // A compile-time table with one reader per alternative. `index` must be below the variant size,
  // which read_method guarantees whenever it returns true.
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(Src, Request&), sizeof...(I)>{&read_alternative<Src, I>...};
  }(std::make_index_sequence<std::variant_size_v<Request>>{});
  return table[index](s, out);
}

// True for alternatives with members: for those, a request without "params" is refused even if
// every member is optional.
bool has_members(std::size_t index) {
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{!std::is_empty_v<std::variant_alternative_t<I, Request>>...};
  }(std::make_index_sequence<std::variant_size_v<Request>>{});
  return table[index];
}

// --- the method name

bool read_method(Cursor& c, std::size_t& index) {
  const int ch = c.skip_whitespace();
  if (ch == Cursor::END) return c.syntax_peek_error(EOF_VALUE);
  if (ch != '"') {
    c.peek_invalid_type("variant identifier");
    return settle(c);
  }
  c.eat();
  std::string name;
  if (c.parse_string(name)) {
    // METHODS.size() marks "not found"; the loop always scans every name.
    index = METHODS.size();
    for (std::size_t i = 0; i < METHODS.size(); ++i) {
      if (METHODS[i] == name) index = i;
    }
    if (index == METHODS.size()) {
      std::string expected = "one of ";
      for (std::size_t i = 0; i < METHODS.size(); ++i) {
        if (i) expected += ", ";
        expected.push_back('`');
        expected.append(METHODS[i]);
        expected.push_back('`');
      }
      // The name sent may be anything, a pasted secret included: the audit record gets [REDACTED].
      c.custom("unknown variant " + json::quote_name(name) + ", expected " + expected,
               "unknown variant " + json::quote_name(name, true) + ", expected " + expected);
      // Wipes the unmatched name now that the messages are built.
      wipe(name);
    }
  }
  return settle(c);
}

// --- the request object: `method` and `params` in either order, other members ignored

enum class Key { Method, Params, End, Error };

// Returns right after reading a "method" or "params" key, leaving the colon to the caller. Any
// other member has its value skipped.
Key next_relevant_key(Cursor& c, bool& first) {
  std::string key;
  for (;;) {
    const int more = c.has_next_key(first);
    if (more < 0) return Key::Error;
    if (more == 0) return Key::End;
    if (!c.parse_key(key)) return Key::Error;
    if (key == "method") return Key::Method;
    if (key == "params") return Key::Params;
    if (!c.parse_colon() || !c.ignore_value()) return Key::Error;
  }
}

// After both fields, a repeated "method" or "params" is a duplicate; other members are still
// skipped.
bool no_more_keys(Cursor& c, bool& first) {
  switch (next_relevant_key(c, first)) {
    case Key::Method: return duplicate(c, "method");
    case Key::Params: return duplicate(c, "params");
    case Key::End: return true;
    case Key::Error: return false;
  }
  return false;
}

// Buffered params may hold secret values, so strings at every depth are wiped.
void wipe_content(Content& v) {
  wipe(v.str);
  for (auto& e : v.seq) wipe_content(e);
  for (auto& [k, e] : v.map) wipe_content(e);
}

// With the method first, params are read straight from the text. With params first, they are
// buffered with parse_any and read once the method is known. For example,
// {"params":{"name":"x"},"method":"reveal"} is read that way.
bool request_from_map(Cursor& c, Request& out) {
  bool first = true;
  std::size_t index = 0;
  switch (next_relevant_key(c, first)) {
    case Key::Error: return false;
    case Key::End: return c.custom("missing field `method`");
    case Key::Method:
      if (!c.parse_colon() || !read_method(c, index)) return false;
      switch (next_relevant_key(c, first)) {
        case Key::Error: return false;
        case Key::Method: return duplicate(c, "method");
        case Key::End:
          if (has_members(index)) return c.custom("missing field `params`");
          // Only methods without members reach this with no params.
          return read_params(Buffered{c, Content{}}, index, out);
        case Key::Params:
          return c.parse_colon() && read_params(Stream{c}, index, out) && no_more_keys(c, first);
      }
      return false;
    case Key::Params: {
      Content params;
      bool ok = c.parse_colon() && c.parse_any(params);
      if (ok) {
        switch (next_relevant_key(c, first)) {
          case Key::Error: ok = false; break;
          case Key::Params: ok = duplicate(c, "params"); break;
          case Key::End: ok = c.custom("missing field `method`"); break;
          case Key::Method:
            ok = c.parse_colon() && read_method(c, index) && read_params(Buffered{c, params}, index, out) &&
                 no_more_keys(c, first);
            break;
        }
      }
      // Runs on every outcome of the params-first case.
      wipe_content(params);
      return ok;
    }
  }
  return false;
}

// The two-element array form: [method, params].
bool request_from_seq(Cursor& c, Request& out) {
  bool first = true;
  const std::string expecting = "adjacently tagged enum Request";
  // Zero elements gives "invalid length 0", and one element, e.g. ["clear"], gives "invalid length
  // 1", both expecting "adjacently tagged enum Request".
  int more = c.has_next_element(first);
  if (more < 0) return false;
  if (more == 0) return c.custom(invalid_length(0, expecting));
  std::size_t index = 0;
  if (!read_method(c, index)) return false;
  more = c.has_next_element(first);
  if (more < 0) return false;
  if (more == 0) return c.custom(invalid_length(1, expecting));
  return read_params(Stream{c}, index, out);
}

}  // namespace

// at() throws std::out_of_range for an index past the last method.
std::string_view method_name(std::size_t index) { return METHODS.at(index); }

std::optional<std::size_t> method_index(std::string_view name) {
  for (std::size_t i = 0; i < METHODS.size(); ++i) {
    if (METHODS[i] == name) return i;
  }
  return std::nullopt;
}

// The callbacks' results are not used: success or failure is read from the cursor. Rendering with
// true gives the audit form with quoted request text redacted.
Result<Request> parse_request(std::string_view text, std::string* audit_message) {
  Cursor c(text);
  Request out;
  json::read_document(
      c, "adjacently tagged enum Request", [&] { request_from_map(c, out); }, [&] { request_from_seq(c, out); });
  if (c.failed()) {
    if (audit_message) *audit_message = c.render(*c.error(), true);
    return fail(c.render(*c.error(), false));
  }
  return out;
}


}  // namespace zelk
