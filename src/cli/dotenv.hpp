// The common dotenv dialect, read for `zelk store/add --env-file` and written by `zelk reveal --all`:
// KEY=value lines, `#` comments, an optional `export ` prefix, single quotes (literal) and double quotes (\n, \r,
// \t, \", \\, \$ escapes), values that may span lines inside quotes, CRLF line ends. Pure; no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace zelk::cli {

// Name and value, in file order; a name given twice keeps its first place and its last value.
using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses a whole file. Errors are one line, "line N: ..."; they name keys but never quote a value.
Result<DotenvEntries> parse_dotenv(std::string_view text);

// True for names the dialect can write as a key: a letter or '_' first, then letters, digits, '_', '.', '-'.
bool is_dotenv_key(std::string_view name);

// One KEY=value line (with its line feed) that parse_dotenv reads back to the same value: single quotes when
// the value holds no single quote or carriage return, else double quotes with escapes.
std::string dotenv_line(std::string_view name, std::string_view value);

}  // namespace zelk::cli
