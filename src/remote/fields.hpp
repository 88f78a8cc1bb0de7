// Typed reads on the strict JSON cursor for the remote records (the configuration file and the request
// envelope), with the same diagnostics as the local request reader: "invalid type: ..., expected a string",
// "duplicate field `token`", positions fixed where the value ends. Pure; no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/cursor.hpp"

namespace zelk::remote_fields {

inline constexpr const char* EOF_VALUE = json::Cursor::EOF_VALUE;

// Done with one value: an error raised while reading it is positioned here. True when nothing failed.
bool settle(json::Cursor& c);

bool read_bool(json::Cursor& c, bool& out);
bool read_string(json::Cursor& c, std::string& out);
bool read_u32(json::Cursor& c, std::uint32_t& out);
bool read_strings(json::Cursor& c, std::vector<std::string>& out);

// A token: a string (or null when `null_allowed`, leaving `present` false). A value of another type is
// described by its kind alone ("integer", "sequence"), never by its content, in the safe message, and in the
// client message too unless `client_sees_value`: a token sent unquoted is still the token.
bool read_token(json::Cursor& c, std::string& out, bool& present, bool null_allowed, bool client_sees_value);

bool duplicate(json::Cursor& c, std::string_view name);
bool missing(json::Cursor& c, std::string_view name);
std::string invalid_length(std::size_t found, std::string_view expected);

}  // namespace zelk::remote_fields
