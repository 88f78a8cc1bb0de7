// libFuzzer target for the encrypted env file reader: any bytes, taken as the file's JSON, as `Data` and as the
// decrypted clear text, must give a value or a message, never a crash or a hang; and whatever the clear-text
// reader keeps must be written back and read again unchanged. Build with -DZELK_BUILD_FUZZ=ON (clang), run
// build/env_file_fuzz fuzz/corpus/env_file_fuzz.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/utf8.hpp"
#include "windows/env_file.hpp"

namespace {

// A fixed key, base64 of 32 bytes 0x01..0x20.
constexpr std::string_view KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  zelk::Result<std::string> extracted = zelk::extract_data_from_env_json(bytes);
  if (!extracted.ok()) {
    check(extracted.error().rfind("Invalid env JSON: ", 0) == 0);
    check(extracted.error().find(" at line ") != std::string::npos);
  } else {
    (void)zelk::decrypt_env_content_with_master_key(KEY, *extracted);
  }
  zelk::Result<std::string> clear = zelk::decrypt_env_content_with_master_key(KEY, bytes);
  if (clear.ok()) check(zelk::valid_utf8(*clear));

  // The clear-text reader only ever sees valid UTF-8 (decryption checks it).
  const std::string text = zelk::decode_utf8_lossy(std::string(bytes));
  const zelk::SecretMap secrets = zelk::parse_env_content(text);
  for (const auto& [name, value] : secrets) check(zelk::is_env_name(name));
  // What was read can always be saved, and reads back the same.
  check(zelk::check_env_representable(secrets).ok());
  check(zelk::parse_env_content(zelk::build_env_content(secrets)) == secrets);
  return 0;
}
