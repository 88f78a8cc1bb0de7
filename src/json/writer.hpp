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
// The same when the caller already knows string_size(s) (a large text is then scanned once less).
void write_string(std::string& out, std::string_view s, std::size_t encoded_size);
// Bytes write_string appends for `s`, quotes included.
std::size_t string_size(std::string_view s);
// Appends the escaped bytes of `s` without the quotes: a long string can be written piece by piece, cut
// anywhere, since escaping goes byte by byte.
void write_escaped(std::string& out, std::string_view s);
void write_int(std::string& out, std::int64_t v);
void write_uint(std::string& out, std::uint64_t v);

}  // namespace zelk::json
