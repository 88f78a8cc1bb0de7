// libFuzzer target for the request reader: any bytes must yield a request or a positioned message, never a
// crash, a hang or unbounded recursion. Build with -DZELK_BUILD_FUZZ=ON (clang), run build/request_fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/value.hpp"
#include "protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string audit;
  auto request = zelk::parse_request(text, &audit);
  if (!request.ok() && request.error().find(" at line ") == std::string::npos) __builtin_trap();
  auto value = zelk::json::parse(text);
  if (value.ok()) {
    // What the writer produces must read back to the same value.
    auto again = zelk::json::parse(zelk::json::dump(*value));
    if (!again.ok() || zelk::json::dump(*again) != zelk::json::dump(*value)) __builtin_trap();
  }
  return 0;
}
