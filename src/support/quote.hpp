// Text quoted the way diagnostics show paths and strings: between double quotes, with \" \\ \n \r \t \0
// and \u{..} escapes for other control characters. Used by the JSON reader's messages, the start-up log line
// and OS error details. Pure.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

std::string debug_quoted(std::string_view s);

}  // namespace zelk
