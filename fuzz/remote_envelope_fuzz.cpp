// libFuzzer target for the remote readers: any bytes, read as a request envelope or as the remote configuration
// file, must yield a record or a positioned message, never a crash, a hang or unbounded recursion; the
// envelope's audit message never holds request text (the seeds carry the marker SECRETMARK in every place a
// client could put one); an accepted request re-serialises to JSON that reads back to itself.
// Build with -DZELK_BUILD_FUZZ=ON (clang), run build/remote_envelope_fuzz fuzz/corpus/remote_envelope_fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/value.hpp"
#include "remote/config.hpp"
#include "remote/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string audit;
  auto envelope = zelk::parse_remote_request(text, &audit);
  if (!envelope.ok()) {
    if (envelope.error().find(" at line ") == std::string::npos) __builtin_trap();
    if (audit.find(" at line ") == std::string::npos) __builtin_trap();
    if (audit.find("SECRETMARK") != std::string::npos) __builtin_trap();
  } else {
    (void)zelk::request_method(envelope->request);
    const std::string canonical = zelk::canonical_request(std::move(envelope->request));
    auto again = zelk::json::parse(canonical);
    if (!again.ok() || zelk::json::dump(*again) != canonical) __builtin_trap();
  }
  auto config = zelk::parse_remote_config(text);
  if (!config.ok() && config.error().find(" at line ") == std::string::npos) __builtin_trap();
  return 0;
}
