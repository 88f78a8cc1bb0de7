// libFuzzer target for the audit form of the request reader's messages: a value planted where a request carries
// one (string content, a number, a method name), in a request the fuzzer otherwise bends and breaks, never
// appears in the message the audit record gets. Build with -DZELK_BUILD_FUZZ=ON (clang), run
// build/audit_redaction_fuzz.
//
// Input: byte 0 picks the shape, byte 1 the kind of value, the next bytes up to the first 0xff are the value's
// characters (mapped into its alphabet), the rest is appended after the value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

namespace {

constexpr std::array<std::string_view, 16> SHAPES = {
    R"({"method":"@","params":{}})",
    R"(["@",null])",
    R"({"method":"store","params":{"token":"t","secrets":{"K":@},"ttl":1}})",
    R"({"method":"store","params":{"token":@,"secrets":{},"ttl":1}})",
    R"({"method":"store","params":{"token":"t","secrets":{},"ttl":@}})",
    R"({"params":{"token":"t","secrets":{"K":@},"ttl":1},"method":"store"})",
    R"({"params":{"ttl":@},"method":"extend"})",
    R"({"method":"reveal_confirm","params":{"challenge":"c","code":@}})",
    R"({"method":"reveal_confirm","params":["c",@]})",
    R"({"method":"run","params":{"command":"ls","scope":@}})",
    R"({"method":"run","params":{"command":"ls","scope":["a",@]}})",
    R"({"method":"run","params":{"command":"ls","working_dir":@}})",
    R"({"method":"migrate","params":{"old_key":@}})",
    R"({"method":"add_secrets","params":{"secrets":@}})",
    R"({"method":"clear","params":@})",
    R"({"method":@})",
};

constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view DIGITS = "0123456789";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  const std::string_view shape = SHAPES[data[0] % SHAPES.size()];
  const bool number = data[1] % 2 == 0;
  std::size_t i = 2;
  std::string planted;
  for (; i < size && data[i] != 0xff && planted.size() < 24; ++i) {
    // Letters and digits mixed (at least one of each, checked below) cannot be mistaken for the message's own
    // words; numbers of six or more digits cannot be mistaken for a line or column in a request this short.
    planted.push_back(number ? DIGITS[data[i] % DIGITS.size()] : (data[i] % 3 == 0 ? DIGITS[data[i] % DIGITS.size()]
                                                                                   : LETTERS[data[i] % LETTERS.size()]));
  }
  if (planted.size() < 6) return 0;
  if (number && planted[0] == '0') planted[0] = '1';
  if (!number && (planted.find_first_of(DIGITS) == std::string::npos ||
                  planted.find_first_of(LETTERS) == std::string::npos)) {
    return 0;
  }
  const std::string_view tail(reinterpret_cast<const char*>(data) + i, size - i);

  std::string text(shape);
  const std::size_t hole = text.find('@');
  const bool in_quotes = text[hole - 1] == '"';
  const std::string literal = number || in_quotes ? planted : "\"" + planted + "\"";
  text.replace(hole, 1, literal);
  // The tail goes right after the value: it may close the request, break it, or carry on with anything.
  text.insert(hole + literal.size(), tail);

  std::string audit;
  auto request = zelk::parse_request(text, &audit);
  if (request.ok()) return 0;
  if (audit.empty() || audit.find(planted) != std::string::npos) __builtin_trap();
  return 0;
}
