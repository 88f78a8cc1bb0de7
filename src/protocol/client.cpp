// The client's half of the wire format: request writing and response reading.
#include <limits>
#include <type_traits>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/protocol.hpp"
#include "protocol/secret_map_json.hpp"

namespace zelk {
namespace {

// Opens the object on the first call ('{') and separates later members (','), then writes the
// quoted name and a colon; the caller writes the value right after. Two calls give
// {"token":…,"secrets":… with the closing brace added by params_of.
void member(std::string& out, bool& first, std::string_view name) {
  out.push_back(first ? '{' : ',');
  first = false;
  json::write_string(out, name);
  out.push_back(':');
}

// The params object of one request; empty for the methods without parameters.
std::string params_of(const Request& request) {
  // `first` stays true until a member is written, so a request with no members leaves `out` empty
  // and to_json then leaves "params" out.
  std::string out;
  bool first = true;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::Store>) {
          member(out, first, "token");
          json::write_string(out, r.token);
          member(out, first, "secrets");
          write_secret_map(out, r.secrets);
          member(out, first, "ttl");
          json::write_uint(out, r.ttl);
        } else if constexpr (std::is_same_v<T, request::Run>) {
          member(out, first, "command");
          json::write_string(out, r.command);
          // An empty optional leaves the member out; parse_request reads an absent optional member
          // as none.
          if (r.working_dir) {
            member(out, first, "working_dir");
            json::write_string(out, *r.working_dir);
          }
          if (r.scope) {
            member(out, first, "scope");
            out.push_back('[');
            // The scope is written as a JSON array of strings; an empty vector gives [].
            for (std::size_t i = 0; i < r.scope->size(); ++i) {
              if (i) out.push_back(',');
              json::write_string(out, (*r.scope)[i]);
            }
            out.push_back(']');
          }
        } else if constexpr (std::is_same_v<T, request::Reveal>) {
          member(out, first, "name");
          json::write_string(out, r.name);
        } else if constexpr (std::is_same_v<T, request::RevealConfirm> ||
                             std::is_same_v<T, request::RevealAllConfirm>) {
          member(out, first, "challenge");
          json::write_string(out, r.challenge);
          member(out, first, "code");
          json::write_string(out, r.code);
        } else if constexpr (std::is_same_v<T, request::AddSecrets>) {
          member(out, first, "secrets");
          write_secret_map(out, r.secrets);
        } else if constexpr (std::is_same_v<T, request::Unlock> || std::is_same_v<T, request::Extend>) {
          if (r.ttl) {
            member(out, first, "ttl");
            json::write_uint(out, *r.ttl);
          } else {
            out.push_back('{');  // params is required for these, even when it is empty
            first = false;
          }
        } else if constexpr (std::is_same_v<T, request::Migrate>) {
          member(out, first, "old_key");
          json::write_string(out, r.old_key);
        }
      },
      request);
  // Closes the object only if something opened it.
  if (!first) out.push_back('}');
  return out;
}

// Overwrites every string of a parsed response (secret values, the master key) once its data has been copied.
void wipe_strings(json::Value& v) {
  // Only string values are wiped; object keys are not touched.
  if (auto* s = std::get_if<std::string>(&v.v)) {
    wipe(*s);
  } else if (auto* a = std::get_if<json::Array>(&v.v)) {
    for (auto& e : *a) wipe_strings(e);
  } else if (auto* o = std::get_if<json::Object>(&v.v)) {
    for (auto& [k, e] : *o) wipe_strings(e);
  }
}

// Typed readers over one JSON object. Each returns false on a missing or mistyped field. `problem`
// keeps only the first failure's description, so the error names the field that failed first.
struct Fields {
  const json::Object& object;
  std::string problem;

  const json::Value* find(const char* name) {
    auto it = object.find(name);
    if (it == object.end()) {
      if (problem.empty()) problem = std::string("missing field `") + name + "`";
      return nullptr;
    }
    return &it->second;
  }
  void wrong(const char* name, const char* expected) {
    if (problem.empty()) problem = std::string("field `") + name + "` is not " + expected;
  }
  bool boolean(const char* name, bool& out) {
    const json::Value* v = find(name);
    if (!v) return false;
    // The comma expression records the problem and then yields false.
    if (!v->as_bool()) return wrong(name, "a boolean"), false;
    out = *v->as_bool();
    return true;
  }
  template <class Text>  // std::string, or a string that wipes its memory (a run's output)
  bool text(const char* name, Text& out) {
    const json::Value* v = find(name);
    if (!v) return false;
    if (!v->as_string()) return wrong(name, "a string"), false;
    // Copies through data() and size(), so any Text with assign(pointer, length) works,
    // WipedString included.
    out.assign(v->as_string()->data(), v->as_string()->size());
    return true;
  }
  bool uint(const char* name, std::uint64_t& out) {
    const json::Value* v = find(name);
    if (!v) return false;
    if (!v->as_uint()) return wrong(name, "an unsigned integer"), false;
    out = *v->as_uint();
    return true;
  }
  template <class Int>
  bool sint(const char* name, Int& out) {
    const json::Value* v = find(name);
    if (!v) return false;
    // A non-negative value arrives as unsigned and must not exceed Int's maximum. A negative one
    // arrives as int64_t and is checked against Int's minimum. With Int = int32_t, 3000000000
    // fails both tests and is reported as "not an integer in range".
    if (const auto* u = v->as_uint(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(*u);
      return true;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v->v); i && *i >= std::numeric_limits<Int>::min()) {
      out = static_cast<Int>(*i);
      return true;
    }
    return wrong(name, "an integer in range"), false;
  }
  bool names(const char* name, std::vector<std::string>& out) {
    const json::Value* v = find(name);
    if (!v) return false;
    if (!v->as_array()) return wrong(name, "an array of strings"), false;
    // On a non-string element the strings read before it stay in `out`.
    for (const auto& e : *v->as_array()) {
      if (!e.as_string()) return wrong(name, "an array of strings"), false;
      out.push_back(*e.as_string());
    }
    return true;
  }
  bool secrets(const char* name, SecretMap& out) {
    const json::Value* v = find(name);
    if (!v) return false;
    if (!v->as_object()) return wrong(name, "an object of strings"), false;
    for (const auto& [k, e] : *v->as_object()) {
      if (!e.as_string()) return wrong(name, "an object of strings"), false;
      out[k] = *e.as_string();
    }
    return true;
  }
};

// The data alternative each method produces; nothing for store and clear.
std::optional<ResponseData> read_data(std::size_t method, Fields& f) {
  using R = Request;
  // Builds a Request holding that alternative to get its index and compares it with `method`. For
  // example, Status is index 2.
  auto is = [&](auto alternative) { return method == R(alternative).index(); };
  if (is(request::Status{})) {
    StatusData d;
    // && stops at the first failing field, so the message names that field.
    if (f.boolean("active", d.active) && f.sint("remaining", d.remaining)) return d;
  } else if (is(request::List{})) {
    NamesData d;
    if (f.names("names", d.names)) return d;
  } else if (is(request::Run{})) {
    RunData d;
    if (f.sint("exit_code", d.exit_code) && f.text("output", d.output)) return d;
  } else if (is(request::RevealConfirm{})) {
    ValueData d;
    if (f.text("value", d.value)) return d;
  } else if (is(request::Reveal{}) || is(request::RevealAll{})) {
    ChallengeData d;
    if (f.text("challenge", d.challenge) && f.text("prompt", d.prompt) && f.text("code", d.code)) return d;
  } else if (is(request::RevealAllConfirm{})) {
    SecretsData d;
    if (f.secrets("secrets", d.secrets)) return d;
  } else if (is(request::CheckHello{})) {
    HelloData d;
    if (f.boolean("available", d.available)) return d;
  } else if (is(request::AddSecrets{}) || is(request::Unlock{}) || is(request::Migrate{})) {
    CountData d;
    if (f.uint("count", d.count)) return d;
  } else if (is(request::Extend{})) {
    RemainingData d;
    if (f.sint("remaining", d.remaining)) return d;
  } else if (is(request::BackupKey{})) {
    KeyData d;
    if (f.text("key", d.key)) return d;
  }
  // Reached when a field failed (problem set) or the method has no data shape listed here.
  return std::nullopt;
}

// Only store and clear answer without data.
bool produces_data(std::size_t method) {
  return method != Request(request::Store{}).index() && method != Request(request::Clear{}).index();
}

}  // namespace

// Produces {"method":"…"} plus ,"params":{…} when params_of wrote anything. For example, Clear
// gives {"method":"clear"}. The reserve covers the 10 characters of ,"params": and the closing
// brace, so the appends do not reallocate. The params copy may hold secrets and is wiped once
// appended.
std::string to_json(const Request& request) {
  std::string out = "{\"method\":";
  json::write_string(out, method_name(request.index()));
  std::string params = params_of(request);
  if (!params.empty()) {
    out.reserve(out.size() + params.size() + 12);
    out += ",\"params\":";
    out += params;
    wipe(params);
  }
  out.push_back('}');
  return out;
}

// `success` is read first and chooses the error shape or the success shape. Every path then wipes
// the parsed tree before returning.
Result<Response> parse_response(std::string_view text, std::size_t method_index) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return fail("malformed response: " + parsed.error());
  json::Value value = std::move(parsed.value());
  const json::Object* object = value.as_object();
  if (!object) return fail("malformed response: not an object");
  Fields fields{*object, {}};
  bool success = false;
  if (!fields.boolean("success", success)) return fail("malformed response: " + fields.problem);

  // Stays this generic failure unless a branch below replaces it.
  Result<Response> out = fail("malformed response");
  if (!success) {
    std::string message;
    // A missing or non-string "error" leaves `out` failed and records the problem.
    if (fields.text("error", message)) out = Response::error(std::move(message));
  } else if (!produces_data(method_index)) {
    // For store and clear, any "data" member is refused; its absence gives ok() with no data.
    out = object->count("data") ? Result<Response>(fail("malformed response: unexpected `data`"))
                                : Result<Response>(Response::ok());
  } else if (const json::Value* data = fields.find("data")) {
    if (!data->as_object()) {
      fields.wrong("data", "an object");
    } else {
      Fields inner{*data->as_object(), {}};
      if (auto d = read_data(method_index, inner)) {
        out = Response::ok(std::move(*d));
      } else {
        fields.problem = inner.problem;
      }
    }
  }
  // The parsed tree still holds copies of secret values already copied into `out`.
  wipe_strings(value);
  // A failure with no recorded problem keeps the plain "malformed response".
  if (!out.ok() && !fields.problem.empty()) return fail("malformed response: " + fields.problem);
  return out;
}

}  // namespace zelk
