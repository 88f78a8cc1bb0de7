// The compact JSON writer's pieces, with exactly the escaping the wire protocol fixes; used by dump() and by
// the hand-written response and audit writers. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::json {

// Appends `s` as a JSON string: '"' and '\\' escaped, \b \f \n \r \t, other bytes below 0x20 as \u00xx
// (lower-case hex); everything else, non-ASCII included, as raw bytes.
void write_string(std::string& out, std::string_view s);
// Bytes write_string appends for `s`, quotes included.
std::size_t string_size(std::string_view s);
// Writes the escaped bytes of `s`, without quotes, at `out`, which must have room for escaped_room(s.size())
// bytes; returns the end of what was written. A long string can so be written piece by piece into one buffer,
// cut anywhere (escaping goes byte by byte), with no count of its escaped size first.
char* write_escaped(char* out, std::string_view s);
inline constexpr std::size_t ESCAPE_SLACK = 16;  // write_escaped stores 16-byte blocks past its end
constexpr std::size_t escaped_room(std::size_t size) { return 6 * size + ESCAPE_SLACK; }
void write_int(std::string& out, std::int64_t v);
void write_uint(std::string& out, std::uint64_t v);

}  // namespace zelk::json
