/*
 * Parses a remote request line into its token and inner request, reads the method, turns the inner
 * request into text for the local dispatcher, and builds the response envelope. Token and string
 * values in the request and response trees are wiped by the destructor, canonical_request and
 * wrapped_line once their holders are done with them. wrapped_line either streams a large run
 * output directly, or turns the local response into JSON, parses it back and nests it under data.
 */
#include "remote/envelope.hpp"

#include "json/writer.hpp"
#include "remote/fields.hpp"
#include "support/quote.hpp"
#include "support/secrets.hpp"

namespace zelk {
namespace {

using json::Content;
using json::Cursor;
namespace f = remote_fields;

// Recurses through strings, array elements and object member values; keys are left as they are.
void wipe_content(Content& v) {
  wipe(v.str);
  for (auto& e : v.seq) wipe_content(e);
  for (auto& m : v.map) wipe_content(m.second);
}

// Keys may come in any order. Each of token and request must appear exactly once, and other keys
// are skipped.
bool envelope_from_map(Cursor& c, RemoteRequest& out) {
  bool first = true, have_token = false, have_request = false;
  std::string key;
  int more;
  while ((more = c.has_next_key(first)) == 1) {
    if (!c.parse_key(key)) return false;
    if (key == "token") {
      if (have_token) return f::duplicate(c, key);
      bool present = false;
      // The present flag is not consulted here; the outcome depends on read_token's result alone.
      if (!c.parse_colon() || !f::read_token(c, out.token, present, false, true)) return false;
      have_token = true;
    } else if (key == "request") {
      if (have_request) return f::duplicate(c, key);
      if (!c.parse_colon() || !c.parse_any(out.request)) return false;
      have_request = true;
    } else if (!c.parse_colon() || !c.ignore_value()) {
      return false;
    }
  }
  if (more != 0) return false;
  if (!have_token) return f::missing(c, "token");
  if (!have_request) return f::missing(c, "request");
  return true;
}

// Array form is exactly token then request. A missing element is reported by its index, so []
// gives 0 and ["t"] gives 1.
bool envelope_from_seq(Cursor& c, RemoteRequest& out) {
  bool first = true;
  int more = c.has_next_element(first);
  if (more < 0) return false;
  if (more == 0) return c.custom(f::invalid_length(0, "struct RemoteRequest with 2 elements"));
  bool present = false;
  if (!f::read_token(c, out.token, present, false, true)) return false;
  more = c.has_next_element(first);
  if (more < 0) return false;
  if (more == 0) return c.custom(f::invalid_length(1, "struct RemoteRequest with 2 elements"));
  return c.parse_any(out.request);
}

// The dumped copy may hold secret strings, so it is wiped after being appended.
void write_value_member(std::string& out, const json::Value& value) {
  std::string text = json::dump(value);
  out += text;
  wipe(text);
}

}  // namespace

RemoteRequest::~RemoteRequest() {
  wipe(token);
  wipe_content(request);
}

Result<RemoteRequest> parse_remote_request(std::string_view line, std::string* audit_message) {
  Cursor c(line);
  RemoteRequest out;
  json::read_document(
      c, "struct RemoteRequest", [&] { envelope_from_map(c, out); }, [&] { envelope_from_seq(c, out); });
  if (c.failed()) {
    // The audit rendering of the same error is produced only when the caller passes a non-null
    // pointer.
    if (audit_message) *audit_message = c.render(*c.error(), true);
    return fail(c.render(*c.error(), false));
  }
  return out;
}

std::string request_method(const Content& request) {
  // Anything but an object with a string method member yields "unknown". If the method key
  // repeats, the last one wins.
  if (request.kind != Content::Kind::Map) return "unknown";
  const Content* method = nullptr;
  for (const auto& m : request.map) {
    if (m.first == "method") method = &m.second;
  }
  if (method == nullptr || method->kind != Content::Kind::String) return "unknown";
  return method->str;
}

// Consumes the request tree and returns its JSON text, wiping the intermediate value; the caller
// must wipe the returned text.
std::string canonical_request(Content&& request) {
  json::Value value = json::to_value(std::move(request));
  std::string text = json::dump(value);
  wipe_value(value);
  return text;
}

std::string method_refusal(std::string_view method, const std::vector<std::string>& allowed) {
  // Each allowed name appears in debug_quoted form, separated by ", ", and an empty list ends in
  // "Allowed: []".
  std::string out = "Method '" + std::string(method) + "' not allowed over remote connections. Allowed: [";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(allowed[i]);
  }
  out += "]";
  return out;
}

// Round-trips the local response through text and a parsed value. A success keeps the whole local
// object under data, and a failure keeps only its error string.
RemoteResponse wrap_response(const Response& response) {
  std::string text = to_json(response);
  Result<json::Value> value = json::parse(text);
  wipe(text);
  // A failure to parse the response's own JSON becomes an internal error envelope.
  if (!value) return RemoteResponse::failure("Internal error: " + value.error());
  const json::Object* object = value->as_object();
  if (object != nullptr) {
    const auto success = object->find("success");
    if (success != object->end() && success->second.as_bool() != nullptr && *success->second.as_bool()) {
      return RemoteResponse{true, std::nullopt, std::move(value).value()};
    }
    const auto error = object->find("error");
    if (error != object->end() && error->second.as_string() != nullptr) {
      return RemoteResponse::failure(*error->second.as_string());
    }
  }
  return RemoteResponse::failure("Unknown error");
}

StreamedText wrapped_line(Response response) {
  // Large run outputs skip the round trip and stream instead, so the literal prefix and tail must
  // stay byte-for-byte what that round trip would write.
  if (RunData* run = large_run_output(response)) {
    // The local response's members in name order, as wrap_response's value writes them.
    return stream_run_data("{\"success\":true,\"data\":{\"data\":", std::move(*run), ",\"success\":true}}");
  }
  RemoteResponse wrapped = wrap_response(response);
  std::string line = to_json(wrapped);
  if (wrapped.data) wipe_value(*wrapped.data);  // may hold a revealed value
  return line;
}

std::string to_json(const RemoteResponse& response) {
  // Members are written as success, then error, then data; error and data appear only when set.
  std::string out = response.success ? "{\"success\":true" : "{\"success\":false";
  if (response.error) {
    out += ",\"error\":";
    json::write_string(out, *response.error);
  }
  if (response.data) {
    out += ",\"data\":";
    write_value_member(out, *response.data);
  }
  out.push_back('}');
  return out;
}

void wipe_value(json::Value& value) {
  // Only string values are wiped. Numbers, booleans, null and object keys are left as they are.
  if (auto* s = std::get_if<std::string>(&value.v)) {
    wipe(*s);
  } else if (auto* a = std::get_if<json::Array>(&value.v)) {
    for (auto& e : *a) wipe_value(e);
  } else if (auto* o = std::get_if<json::Object>(&value.v)) {
    for (auto& [k, e] : *o) wipe_value(e);
  }
}

}  // namespace zelk
