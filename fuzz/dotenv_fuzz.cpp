// libFuzzer target for the dotenv reader behind `zelk store/add --env-file`: any bytes must yield entries or a
// one-line "line N: ..." message, never a crash or a hang; every entry must be a writable name with UTF-8 text,
// and what `zelk reveal --all` writes for the entries must read back to the same entries.
// Build with -DZELK_BUILD_FUZZ=ON (clang), run build/dotenv_fuzz fuzz/corpus/dotenv_fuzz.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/dotenv.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = zelk::cli::parse_dotenv(text);
  if (!entries.ok()) {
    const std::string& e = entries.error();
    if (e.rfind("line ", 0) != 0 || e.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  std::string written;
  for (const auto& [name, value] : *entries) {
    if (!zelk::cli::is_dotenv_key(name) || !zelk::valid_utf8(value)) __builtin_trap();
    written += zelk::cli::dotenv_line(name, value);
  }
  auto again = zelk::cli::parse_dotenv(written);
  if (!again.ok() || *again != *entries) __builtin_trap();
  return 0;
}
