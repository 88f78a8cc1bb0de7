// The remote wire records: the request envelope (`token` and the local `request`) read with the local reader's
// diagnostics, and the response envelope (`success`, then `error` or `data` when present). Pure; called by the
// remote connection handler for every line, and by the fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/cursor.hpp"
#include "json/value.hpp"
#include "protocol/protocol.hpp"
#include "support/result.hpp"

namespace zelk {

struct RemoteRequest {
  std::string token;
  json::Content request;  // any value, null included

  RemoteRequest() = default;
  RemoteRequest(RemoteRequest&&) = default;
  RemoteRequest& operator=(RemoteRequest&&) = default;
  ~RemoteRequest();  // wipes the token and every string of the request
};

// One envelope: an object with `token` (a string) and `request` (any value), other members ignored, a member
// given twice refused; or the array [token, request]. The error is the reader's message with its position.
// When it fails and `audit_message` is given, that receives the message with no request text in it.
Result<RemoteRequest> parse_remote_request(std::string_view line, std::string* audit_message = nullptr);

// The `method` member of a request object when it is a string (the last one if given twice), else "unknown".
std::string request_method(const json::Content& request);

// The request as compact JSON with object members ordered by name (the last of duplicated members kept): the
// text the dispatcher reads. Strings are moved out of `request`.
std::string canonical_request(json::Content&& request);

// "Method 'x' not allowed over remote connections. Allowed: [\"status\", \"list\", \"run\"]"
std::string method_refusal(std::string_view method, const std::vector<std::string>& allowed);

struct RemoteResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<json::Value> data;  // the whole local response, object members ordered by name

  static RemoteResponse failure(std::string error) { return RemoteResponse{false, std::move(error), {}}; }
};

// A local response inside the envelope: a success is carried whole in `data`; a failure's message in `error`.
RemoteResponse wrap_response(const Response& response);

// Compact JSON without a line feed; absent members left out.
std::string to_json(const RemoteResponse& response);

// The line of a local response inside the envelope: to_json(wrap_response(response)), built without the local
// line or its JSON value when the response carries a large run output (then in pieces, see stream_output).
StreamedText wrapped_line(Response response);

// Overwrites every string of the value (responses may carry revealed secrets).
void wipe_value(json::Value& value);

}  // namespace zelk
