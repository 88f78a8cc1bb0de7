// The wire records: Request (fifteen methods, read from one JSON line with the exact diagnostics clients see)
// and Response (written as one compact JSON line). Pure; called by the connection loop and the dispatcher on
// the daemon's side, and by the command-line client, which writes requests and reads responses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "support/secrets.hpp"
#include "support/streamed_text.hpp"
#include "support/wiped_string.hpp"

namespace zelk {

namespace request {
struct Store {
  std::string token;
  SecretMap secrets;
  std::uint64_t ttl = 0;
};
struct Clear {};
struct Status {};
struct List {};
struct Run {
  std::string command;
  std::optional<std::string> working_dir;
  std::optional<std::vector<std::string>> scope;
};
struct Reveal {
  std::string name;
};
struct RevealConfirm {
  std::string challenge;
  std::string code;
};
struct RevealAll {};
struct RevealAllConfirm {
  std::string challenge;
  std::string code;
};
struct AddSecrets {
  SecretMap secrets;
};
struct Unlock {
  std::optional<std::uint64_t> ttl;
};
struct CheckHello {};
struct Extend {
  std::optional<std::uint64_t> ttl;
};
struct BackupKey {};
struct Migrate {
  std::string old_key;
};
}  // namespace request

// Alternatives in wire order: the index is the method's position in the unknown-method message.
using Request = std::variant<request::Store, request::Clear, request::Status, request::List, request::Run,
                             request::Reveal, request::RevealConfirm, request::RevealAll,
                             request::RevealAllConfirm, request::AddSecrets, request::Unlock,
                             request::CheckHello, request::Extend, request::BackupKey, request::Migrate>;

// "store", "clear", ... by Request index.
std::string_view method_name(std::size_t index);

// Reads one request text (a line, with or without its line feed). The error is the reader's message with its
// " at line L column C" suffix, e.g. "missing field `token` at line 1 column 52".
// When it fails and `audit_message` is given, that receives the same message with any request text it quotes
// replaced by [REDACTED] (a secret sent in the wrong shape must not reach the audit file).
Result<Request> parse_request(std::string_view text, std::string* audit_message = nullptr);

struct StatusData {
  bool active = false;
  std::int64_t remaining = 0;
};
struct NamesData {
  std::vector<std::string> names;
};
struct RunData {
  std::int32_t exit_code = 0;
  WipedString output;  // may be a command's whole output: its memory is wiped when released
};
// The two data shapes that carry a secret (a revealed value, the master key) wipe it when they are released,
// moved from or assigned over, so a response leaves no copy behind in freed memory.
struct ValueData {
  std::string value;

  ValueData() = default;
  ValueData(std::string v) : value(take(v)) {}
  ValueData(const ValueData&) = default;
  ValueData(ValueData&& other) noexcept : value(take(other.value)) {}
  ValueData& operator=(const ValueData& other);
  ValueData& operator=(ValueData&& other) noexcept;
  ~ValueData() { wipe(value); }
};
struct ChallengeData {
  std::string challenge;
  std::string prompt;
  std::string code;
};
struct SecretsData {
  SecretMap secrets;
};
struct HelloData {
  bool available = false;
};
struct CountData {
  std::uint64_t count = 0;
};
struct RemainingData {
  std::int64_t remaining = 0;
};
struct KeyData {
  std::string key;

  KeyData() = default;
  KeyData(std::string k) : key(take(k)) {}
  KeyData(const KeyData&) = default;
  KeyData(KeyData&& other) noexcept : key(take(other.key)) {}
  KeyData& operator=(const KeyData& other);
  KeyData& operator=(KeyData&& other) noexcept;
  ~KeyData() { wipe(key); }
};

using ResponseData = std::variant<StatusData, NamesData, RunData, ValueData, ChallengeData, SecretsData,
                                  HelloData, CountData, RemainingData, KeyData>;

struct Response {
  bool success = true;
  std::optional<ResponseData> data;  // success only
  std::string message;               // error only

  static Response ok() { return Response{}; }
  static Response ok(ResponseData data) { return Response{true, std::move(data), {}}; }
  static Response error(std::string message) { return Response{false, std::nullopt, std::move(message)}; }
};

// Compact JSON, members in wire order, no raw line feed. The caller appends the line feed (room for it is
// reserved).
std::string to_json(const Response& response);

// A run output longer than this leaves as a line in pieces (see stream_output).
inline constexpr std::size_t STREAMED_OUTPUT = 64 * 1024;
inline constexpr std::size_t RESPONSE_PIECE = 256 * 1024;

// The run data of a successful response whose output is longer than STREAMED_OUTPUT, else nullptr.
RunData* large_run_output(Response& response);

// A line made of `before`, `output` escaped as the content of a JSON string, and `after`: the output is escaped
// `piece_size` bytes at a time, each piece just before it is written, `after` going with the last. Only the
// output and one piece are ever held (the line of a 64 MiB output is never built whole); the output is wiped when
// the last piece has been produced or the text is dropped.
StreamedText stream_output(std::string before, WipedString&& output, std::string_view after,
                           std::size_t piece_size = RESPONSE_PIECE);

// A run's data object as to_json writes it, between `before` and `after`, its output in pieces (stream_output).
StreamedText stream_run_data(std::string before, RunData&& run, std::string_view after,
                             std::size_t piece_size = RESPONSE_PIECE);

// to_json's line: in pieces when the response carries a large run output, else whole.
StreamedText to_streamed_json(Response response, std::size_t piece_size = RESPONSE_PIECE);

// The client's side. A request as one compact object {"method":...,"params":{...}} without a line feed;
// absent optional members are left out, and methods without parameters have no "params". parse_request reads
// it back to the same request.
std::string to_json(const Request& request);

// Reads one response line that answers the method with Request index `method_index`: the error shape, or the
// success shape with the data alternative that method produces (none for store and clear; data the method does
// not produce is refused). Unknown members are ignored. The error describes what is wrong with the text.
Result<Response> parse_response(std::string_view text, std::size_t method_index);

// Request index of a wire method name ("reveal_all" -> 7), or nothing.
std::optional<std::size_t> method_index(std::string_view name);

}  // namespace zelk
