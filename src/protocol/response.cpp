// Response writing: compact JSON, members in wire order, the protocol's escaping.
#include <algorithm>
#include <memory>
#include <type_traits>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/protocol.hpp"
#include "protocol/secret_map_json.hpp"

namespace zelk {
namespace {

// Each branch opens an object and writes its members in fixed order. The one push_back after the
// chain closes it, so a branch must not add its own closing brace.
void write_data(std::string& out, const ResponseData& data) {
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, StatusData>) {
          // The flag is folded into the literal prefix: active true with remaining 3 gives
          // {"active":true,"remaining":3}.
          out += d.active ? "{\"active\":true,\"remaining\":" : "{\"active\":false,\"remaining\":";
          json::write_int(out, d.remaining);
        } else if constexpr (std::is_same_v<T, NamesData>) {
          out += "{\"names\":[";
          for (std::size_t i = 0; i < d.names.size(); ++i) {
            // A comma goes before each name but the first, and an empty list yields {"names":[]}.
            if (i) out.push_back(',');
            json::write_string(out, d.names[i]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, RunData>) {
          out += "{\"exit_code\":";
          json::write_int(out, d.exit_code);
          out += ",\"output\":";
          json::write_string(out, d.output);
        } else if constexpr (std::is_same_v<T, ValueData>) {
          out += "{\"value\":";
          json::write_string(out, d.value);
        } else if constexpr (std::is_same_v<T, ChallengeData>) {
          out += "{\"challenge\":";
          json::write_string(out, d.challenge);
          out += ",\"prompt\":";
          json::write_string(out, d.prompt);
          out += ",\"code\":";
          json::write_string(out, d.code);
        } else if constexpr (std::is_same_v<T, SecretsData>) {
          out += "{\"secrets\":";
          write_secret_map(out, d.secrets);
        } else if constexpr (std::is_same_v<T, HelloData>) {
          out += d.available ? "{\"available\":true" : "{\"available\":false";
        } else if constexpr (std::is_same_v<T, CountData>) {
          out += "{\"count\":";
          json::write_uint(out, d.count);
        } else if constexpr (std::is_same_v<T, RemainingData>) {
          out += "{\"remaining\":";
          json::write_int(out, d.remaining);
        } else {
          out += "{\"key\":";
          json::write_string(out, d.key);
        }
        out.push_back('}');
      },
      data);
}

}  // namespace

// A failure carries only the message under "error". A success without data is the fixed literal
// {"success":true}; otherwise the payload nests under "data".
std::string to_json(const Response& response) {
  std::string out;
  if (!response.success) {
    out += "{\"success\":false,\"error\":";
    json::write_string(out, response.message);
    out.push_back('}');
    return out;
  }
  if (!response.data) return "{\"success\":true}";
  out += "{\"success\":true,\"data\":";
  write_data(out, *response.data);
  out.push_back('}');
  return out;
}

// Yields the RunData only when the response succeeded, holds a RunData, and its output is longer
// than STREAMED_OUTPUT bytes. Every other response gets nullptr and is written whole.
RunData* large_run_output(Response& response) {
  auto* run = response.success && response.data ? std::get_if<RunData>(&*response.data) : nullptr;
  return run != nullptr && run->output.size() > STREAMED_OUTPUT ? run : nullptr;
}

// The returned producer escapes at most piece_size raw bytes of output per call into one reused
// buffer, and the final call appends after.
StreamedText stream_output(std::string before, WipedString&& output, std::string_view after,
                           std::size_t piece_size) {
  struct Output {
    WipedString text;
    std::string after;
    std::size_t written = 0;
    WipedString piece;  // room for the worst case, so no piece is counted before it is escaped
  };
  // A piece size of zero would make no progress, so it is raised to one.
  piece_size = std::max<std::size_t>(piece_size, 1);
  // The state sits behind a shared_ptr captured by the producer, so the text, tail and buffer live
  // as long as the producer.
  auto state = std::make_shared<Output>(Output{std::move(output), std::string(after), 0, {}});
  wipe(output);  // a short output stays behind in a moved-from string
  // The buffer is sized once, for the escaped form of the largest piece plus the tail. With
  // piece_size 4096 and 10 bytes of text, room is kept for 10 escaped bytes plus the tail.
  state->piece.resize(json::escaped_room(std::min(piece_size, state->text.size())) + after.size());
  StreamedText line(std::move(before));
  line.more = [state, piece_size](std::string_view& piece) {
    // substr clamps at the end, so the last part may be shorter than piece_size.
    const std::string_view part = std::string_view(state->text).substr(state->written, piece_size);
    char* const start = state->piece.data();
    char* end = json::write_escaped(start, part);
    state->written += part.size();
    // again turns false once every byte is escaped; that call is the last, and only it carries the
    // tail.
    const bool again = state->written < state->text.size();
    if (!again) {
      end = std::copy(state->after.begin(), state->after.end(), end);
      WipedString().swap(state->text);  // released (and wiped) at once; the piece buffer goes with the producer
    }
    // The view points into the shared buffer, so it stays valid only until the next call
    // overwrites it.
    piece = std::string_view(start, static_cast<std::size_t>(end - start));
    return again;
  };
  return line;
}

// The prefix is written up to the opening quote of output, so the escaped output streams as the
// string's body, and the closing quote and brace go ahead of after. For example, exit code 0
// appends {"exit_code":0,"output":" to before.
StreamedText stream_run_data(std::string before, RunData&& run, std::string_view after, std::size_t piece_size) {
  before += "{\"exit_code\":";
  json::write_int(before, run.exit_code);
  before += ",\"output\":\"";
  return stream_output(std::move(before), std::move(run.output), "\"}" + std::string(after), piece_size);
}

// Gives the same bytes to_json would; only a large successful run output is streamed, with the
// outer closing brace as the tail.
StreamedText to_streamed_json(Response response, std::size_t piece_size) {
  RunData* run = large_run_output(response);
  if (run == nullptr) return to_json(response);
  return stream_run_data("{\"success\":true,\"data\":", std::move(*run), "}", piece_size);
}

}  // namespace zelk

namespace zelk {
namespace {

// Replaces a secret text, wiping what it held first; the source of a move is wiped too.
void assign_wiping(std::string& to, const std::string& from) {
  // Self-assignment would wipe the text before copying it onto itself.
  if (&to == &from) return;
  wipe(to);
  to = from;
}
void assign_wiping(std::string& to, std::string& from) {
  if (&to == &from) return;
  wipe(to);
  to = std::move(from);
  // A moved-from string can still hold its bytes, as short strings stay in place, so it is wiped
  // too.
  wipe(from);
}

}  // namespace

ValueData& ValueData::operator=(const ValueData& other) {
  assign_wiping(value, other.value);
  return *this;
}
ValueData& ValueData::operator=(ValueData&& other) noexcept {
  // other.value is an lvalue here, so the overload that moves and then wipes the source is chosen.
  assign_wiping(value, other.value);
  return *this;
}
KeyData& KeyData::operator=(const KeyData& other) {
  assign_wiping(key, other.key);
  return *this;
}
KeyData& KeyData::operator=(KeyData&& other) noexcept {
  assign_wiping(key, other.key);
  return *this;
}

}  // namespace zelk
