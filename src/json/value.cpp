/*
 * Bridges the strict reader and the generic value. parse runs Cursor::parse_any and then end(),
 * and converts the buffered Content into a Value with to_value. dump walks the Value variant
 * recursively into compact JSON using the writer's escaping. format_double lays out doubles for
 * both dump and diagnostics.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/cursor.hpp"
#include "json/writer.hpp"

namespace zelk::json {

Value to_value(Content&& c) {
  using K = Content::Kind;
  switch (c.kind) {
    case K::Null: return Value{nullptr};
    case K::Bool: return Value{c.b};
    case K::Number:
      switch (c.number.kind) {
        case Number::Kind::U64: return Value{c.number.u};
        case Number::Kind::I64: return Value{c.number.i};
        case Number::Kind::F64: return Value{c.number.f};
      }
      break;
    case K::String: return Value{std::move(c.str)};
    case K::Seq: {
      Array a;
      a.reserve(c.seq.size());
      for (auto& e : c.seq) a.push_back(to_value(std::move(e)));
      return Value{std::move(a)};
    }
    case K::Map: {
      Object o;
      // insert_or_assign makes a later duplicate key replace the earlier one, and the std::map
      // reorders members by name.
      for (auto& [k, v] : c.map) o.insert_or_assign(std::move(k), to_value(std::move(v)));
      return Value{std::move(o)};
    }
  }
  // Reached only when a kind lies outside its enumerators; the value then becomes null.
  return Value{nullptr};
}

namespace {

void dump_to(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          write_uint(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          write_int(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += format_double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, v);
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            dump_to(out, v[i]);
          }
          out.push_back(']');
        } else {
          // The remaining alternative is Object, whose std::map iteration gives keys in name
          // order.
          out.push_back('{');
          bool first = true;
          for (const auto& [k, member] : v) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, k);
            out.push_back(':');
            dump_to(out, member);
          }
          out.push_back('}');
        }
      },
      value.v);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Cursor cursor(text);
  Content content;
  // end() fails if anything but whitespace follows the value; the unredacted message with its line
  // and column is returned.
  if (!cursor.parse_any(content) || !cursor.end()) return fail(cursor.render(*cursor.error(), false));
  return to_value(std::move(content));
}

std::string dump(const Value& value) {
  std::string out;
  dump_to(out, value);
  return out;
}

// Shortest digits that read back to the same double, laid out as "12340000000.0", "12.34", "0.001234",
// "1e30" or "1.234e33" depending on the decimal exponent.
std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format without a precision gives the shortest digits that round-trip, e.g. 1234.5
  // becomes "1.2345e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi reads the signed exponent, e.g. "+03" as 3 and "-03" as -3.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point relative to the first digit
  const int k = kk - length;    // exponent of the last digit
  // For 3600, digits "36" with kk 4 and k 2 give "3600.0"; for 1234.5, kk 4 and k -1 go on to
  // "1234.5"; for 0.001234, kk -2 gives "0.001234"; 1e30 has kk 31 and ends as "1e30".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace zelk::json
